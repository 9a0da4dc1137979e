// SHA-256 against the published vectors (FIPS 180-2's examples and NIST's byte-oriented ones,
// around the block and padding edges), each whole and in many pieces of uneven sizes, as the
// quarantine feeds it a file read by read.
#include "scanner/sha256.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace vexatron {
namespace {

struct Vector {
  const char* what;
  std::string input;
  const char* digest;
};

const Vector vectors[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"896 bits",
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
     "opqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {"one byte", "\xbd", "68325720aabd7c82f30f554b313d0570c95accbb7dc4b5aae11204c08ffe732b"},
    {"four bytes", "\xc9\x8c\x8e\x55",
     "7abc22c0ae5af26ce93dbb94433a0e0b2e119d014f8e7f65bd56c61ccccd9504"},
    {"55 zero bytes: the length still fits the block", std::string(55, '\0'),
     "02779466cdec163811d078815c633f21901413081449002f24aa3e80f0b88ef7"},
    {"56 zero bytes: the length takes another block", std::string(56, '\0'),
     "d4817aa5497628e7c77e6b606107042bbba3130888c5f47a375e6179be789fbb"},
    {"57 zero bytes", std::string(57, '\0'),
     "65a16cb7861335d5ace3c60718b5052e44660726da4cd13bb745381b235a1785"},
    {"64 zero bytes: one whole block", std::string(64, '\0'),
     "f5a5fd42d16a20302798ef6ed309979b43003d2320d9f0e8ea9831a92759fb4b"},
    {"1000 zero bytes", std::string(1000, '\0'),
     "541b3e9daa09b20bf85fa273e5cbd3e80185aa4ec298e765db87742b70138a53"},
    {"1000 times A", std::string(1000, 'A'),
     "c2e686823489ced2017f6059b8b239318b6364f6dcd835d0a519105a1eadd6e4"},
    {"1005 times U", std::string(1005, 'U'),
     "f4d62ddec0f3dd90ea1380fa16a5ff8dc4c54b21740650f24afc4120903552b0"},
    {"a million times a", std::string(1000000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, KnownDigestsWholeAndInManyUnevenPieces) {
  // Empty pieces, pieces inside a block, across its edge and of many blocks, in turn.
  constexpr std::array<std::size_t, 8> piece_sizes = {0, 1, 7, 63, 64, 65, 1000, 4096};
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.what);
    Sha256 whole;
    whole.update(v.input);
    EXPECT_EQ(whole.hex_digest(), v.digest);

    Sha256 pieces;
    std::size_t count = 0;
    for (std::size_t at = 0; at < v.input.size(); ++count) {
      const std::size_t size = piece_sizes[count % piece_sizes.size()];
      pieces.update(std::string_view(v.input).substr(at, size));
      at += size;
    }
    EXPECT_EQ(pieces.hex_digest(), v.digest) << count << " pieces";
  }
}

TEST(Sha256, HashesUnderWayAtOnceKeepApart) {
  // The quarantine's restore hashes the entry while it copies it, beside other hashes.
  Sha256 first, second;
  const std::string_view a = vectors[1].input, b = vectors[3].input;
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    if (i < a.size()) first.update(a.substr(i, 1));
    if (i < b.size()) second.update(b.substr(i, 1));
  }
  EXPECT_EQ(first.hex_digest(), vectors[1].digest);
  EXPECT_EQ(second.hex_digest(), vectors[3].digest);
}

}  // namespace
}  // namespace vexatron
