// Numbers with more digits than a 64-bit significand holds: tokens of a billion digits, made
// without a billion bytes of memory.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "de/decoder.hpp"
#include "de/number.hpp"
#include "runner.hpp"

namespace {

using tarvix::de::DecodeError;
using tarvix::de::DecodeErrorKind;
using tarvix::de::InputCursor;
using tarvix::de::NumberToken;

// What `convert_float` makes of the token that fills the range: the value, or NaN for InvalidNumber.
double converted(const uint8_t* bytes, size_t length) {
  InputCursor cursor{bytes, bytes + length};
  NumberToken token;
  DecodeError error;
  if (!tarvix::de::scan_number(cursor, token, error) || cursor.next != cursor.end || !token.is_float) {
    unit::report(__FILE__, __LINE__, "not one float token");
    return 0;
  }
  double value = 0;
  if (tarvix::de::convert_float(token, value, error)) return value;
  CHECK_EQ(static_cast<int>(error.kind), static_cast<int>(DecodeErrorKind::InvalidNumber));
  return std::numeric_limits<double>::quiet_NaN();
}

// One piece of zero digits mapped again and again: the digits of a billion-digit token in memory
// that costs only the piece.
class RepeatedZeros {
 public:
  static constexpr size_t kPiece = size_t{1} << 20;

  // `prefix`, `count` zero digits (a multiple of kPiece) and `suffix`.
  RepeatedZeros(const std::string& prefix, size_t count, const std::string& suffix) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_ = page + count + page;
    void* region = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED) return;
    region_ = static_cast<uint8_t*>(region);
    const int piece = memfd_create("zeros", 0);
    bool mapped = piece >= 0 && ftruncate(piece, kPiece) == 0;
    if (mapped) {
      void* writable = mmap(nullptr, kPiece, PROT_READ | PROT_WRITE, MAP_SHARED, piece, 0);
      mapped = writable != MAP_FAILED;
      if (mapped) {
        std::memset(writable, '0', kPiece);
        munmap(writable, kPiece);
      }
    }
    for (size_t at = 0; mapped && at < count; at += kPiece) {
      mapped = mmap(region_ + page + at, kPiece, PROT_READ, MAP_SHARED | MAP_FIXED, piece, 0) != MAP_FAILED;
    }
    if (piece >= 0) close(piece);
    if (!mapped) return;
    begin_ = region_ + page - prefix.size();
    std::memcpy(begin_, prefix.data(), prefix.size());
    std::memcpy(region_ + page + count, suffix.data(), suffix.size());
    length_ = prefix.size() + count + suffix.size();
  }
  ~RepeatedZeros() {
    if (region_ != nullptr) munmap(region_, size_);
  }
  RepeatedZeros(const RepeatedZeros&) = delete;
  RepeatedZeros& operator=(const RepeatedZeros&) = delete;

  const uint8_t* begin() const { return begin_; }
  size_t length() const { return length_; }

 private:
  uint8_t* region_ = nullptr;
  size_t size_ = 0;
  uint8_t* begin_ = nullptr;
  size_t length_ = 0;
};

}  // namespace

// The written exponent against a fraction of 2^30 + 1 digits, made of one piece of memory mapped
// again and again: 1e10737418250 would meet the fraction (and give 1) if its digits stopped
// counting near 10^9, but the value is 10^(10737418250 - 2^30 - 1), far too large.
TEST(long_decimal_billion_digit_tokens) {
  const size_t zeros = size_t{1} << 30;
  const RepeatedZeros too_large("0.", zeros, "1e10737418250");
  const RepeatedZeros one("0.", zeros, "1e1073741825");
  if (too_large.begin() == nullptr || one.begin() == nullptr) {
    unit::report(__FILE__, __LINE__, "cannot map the repeated zeros");
    return;
  }
  CHECK(std::isnan(converted(too_large.begin(), too_large.length())));
  CHECK_EQ(converted(one.begin(), one.length()), 1.0);
  DecodeError error;
  uint64_t position = 0;
  CHECK(!tarvix::de::validate_document(too_large.begin(), too_large.length(), error, position));
  CHECK_EQ(static_cast<int>(error.kind), static_cast<int>(DecodeErrorKind::InvalidNumber));
  CHECK_EQ(position, uint64_t{too_large.length()});
  CHECK(tarvix::de::validate_document(one.begin(), one.length(), error, position));
}
