// The response field section as the service's QPACK encoder may send it:
// static-table and literal :status, a section without one, a reference to
// a dynamic table we never allow, a section cut short.
#include "pexil/internal/h3/qpack_response.h"

#include "test_bytes.h"

#include <gtest/gtest.h>
#include <nghttp3/nghttp3.h>

namespace pexil::internal {
namespace {

using testbytes::fromHex;

struct Case {
  const char* name;
  const char* hex;  // the field section: prefix, then field lines
  std::optional<int> status;
  const char* error;  // nullptr: decodes
};

TEST(QpackResponse, StatusFromEachEncodingAndFailuresForWhatWeCannotHold) {
  const Case cases[] = {
      {"static 200", "0000d9", 200, nullptr},
      {"static 403 (index 68)", "0000ff05", 403, nullptr},
      // Literal with a static name reference to :status (index 24), "299".
      {"literal 299", "00005f0903323939", 299, nullptr},
      // :status "2x9" is no number: no status.
      {"literal not a number", "00005f0903327839", std::nullopt, nullptr},
      // Only "content-length: 0" (static index 4).
      {"no :status", "0000c4", std::nullopt, nullptr},
      // Required insert count 2: refers to a dynamic table of capacity 0.
      {"dynamic reference", "020080", std::nullopt, "qpack:"},
      // A literal whose value length says 3 but holds 1 byte.
      {"cut short", "00005f090332", std::nullopt, "qpack:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nghttp3_qpack_decoder* decoder = nullptr;
    ASSERT_EQ(nghttp3_qpack_decoder_new(&decoder, 0, 0, nghttp3_mem_default()), 0);
    const auto block = fromHex(c.hex);
    auto got = decodeResponseStatus(decoder, 0, block);
    nghttp3_qpack_decoder_del(decoder);
    if (c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.status);
    }
  }
}

}  // namespace
}  // namespace pexil::internal
