// Makes the benchmarks' generated signature database in the build directory. The build runs it
// when the folder has no SHAPE file yet or when this program has changed (and with it, perhaps,
// the signatures it writes), so it writes the folder anew every time it runs.
#include "scanner/signature_database.hpp"

int main() {
  vexa::bench::write_database(VEXATRON_BENCH_SIGNATURES, vexa::bench::realistic_shape,
                              VEXATRON_TEST_SIGNATURES);
  return 0;
}
