// SHA-256, for the quarantine record's hash of each file it takes in (and checks twice on the
// way out) and for the verdict cache's identity of a check. Computed by libcrypto's EVP, which
// libclamav loads into the process anyway: its assembly runs at the speed of the disk even in
// the debug build, where a hash of our own compiled without optimisation did not.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;  // libcrypto's EVP_MD_CTX, which this header does not include

namespace vexatron {

class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  // Ends the hash: 64 lowercase hex digits, or an empty text, never a digest, when libcrypto
  // failed (it cannot get memory for its state), so that no comparison with a digest holds.
  std::string hex_digest();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> context_;  // null once libcrypto has failed
};

}  // namespace vexatron
