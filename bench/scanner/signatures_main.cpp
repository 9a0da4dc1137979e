// Makes the benchmarks' generated signature database in the build directory, unless it is there
// already with the same shape; the build runs it before any scanner benchmark.
#include "scanner/signature_database.hpp"

int main() {
  vexa::bench::realistic_signatures();
  return 0;
}
