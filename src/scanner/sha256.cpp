// Sha256 over libcrypto's EVP interface.
#include "scanner/sha256.hpp"

#include <openssl/evp.h>

namespace vexatron {

void Sha256::Free::operator()(evp_md_ctx_st* context) const {
  EVP_MD_CTX_free(context);
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  // A null context is the one failure mark: update() then skips its bytes and hex_digest() returns
  // an empty text.
  if (context_ && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) context_.reset();
}

void Sha256::update(std::string_view bytes) {
  if (context_ && EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1)
    context_.reset();
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!context_ || EVP_DigestFinal_ex(context_.get(), digest, &length) != 1 || length != 32) {
    context_.reset();
    return {};
  }
  // Dropped after success too, so the object serves one hash: a later update() does nothing and a
  // second hex_digest() returns an empty text.
  context_.reset();
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High four bits first, so byte 0x0a gives "0a", keeping its leading zero.
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

}  // namespace vexatron
