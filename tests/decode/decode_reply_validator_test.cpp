/*
 * Checks the two gates DecodeReplyValidator applies to a service reply. metadataFields splits a
 * 1024-byte reply into a model text and a serial text using the given lengths, where -1 means
 * absent. It refuses out-of-range lengths or integrity values, a NUL byte, invalid UTF-8, and a
 * buffer of any other size. boundedDate accepts a date only when it is marked present, is finite,
 * and falls within the range the test name gives.
 */
#include "decode/decode_reply_validator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrune {
namespace {

// Pads the text with zeros to the 1024 bytes that metadataFields requires, so every case shares
// one buffer size and unused bytes are zero.
Bytes reply(const std::string& text) {
  Bytes bytes(1024, 0);
  std::copy(text.begin(), text.end(), bytes.begin());
  return bytes;
}

TEST(DecodeReplyValidatorTest, MetadataFieldsFollowTheReplyBounds) {
  const Bytes text = reply("CanonX12345");
  // The serial starts right after the model. Model 6 takes "CanonX" and serial 5 takes "12345".
  // When the model is -1 the serial starts at offset 0, and a model length of 0 gives an empty,
  // present string.
  EXPECT_EQ(DecodeReplyValidator::metadataFields(text, 6, 5, 2), (DecodeMetadataFields{"CanonX", "12345"}));
  EXPECT_EQ(DecodeReplyValidator::metadataFields(text, -1, 5, 0), (DecodeMetadataFields{std::nullopt, "Canon"}));
  EXPECT_EQ(DecodeReplyValidator::metadataFields(text, 0, -1, 1), (DecodeMetadataFields{"", std::nullopt}));
  struct Case {
    std::int64_t model;
    std::int64_t serial;
    std::int8_t integrity;
  };
  // Each combination below is refused. Model 600 and serial 513 are longer than the passing cases
  // allow, -2 is a negative length other than -1, and integrity 3 and -1 lie outside the values
  // accepted above. 512 plus 512 fills the whole buffer with zeros.
  for (const Case& c : {Case{600, -1, 2}, Case{-2, -1, 2}, Case{5, 513, 2}, Case{-1, -1, 3}, Case{-1, -1, -1},
                        Case{512, 512, 2} /* runs past 1024 only with a NUL: zeros */}) {
    EXPECT_FALSE(DecodeReplyValidator::metadataFields(text, c.model, c.serial, c.integrity))
        << c.model << " " << c.serial << " " << int(c.integrity);
  }
  EXPECT_FALSE(DecodeReplyValidator::metadataFields(ByteView(text.data(), 1000), -1, -1, 2));  // not 1024
  const Bytes nul = reply(std::string("AB\0CD", 5));
  EXPECT_FALSE(DecodeReplyValidator::metadataFields(nul, -1, 5, 2));
  const Bytes invalid = reply("\xC0\xAF");  // an overlong "/"
  EXPECT_FALSE(DecodeReplyValidator::metadataFields(invalid, 2, -1, 2));
  // A valid two-byte UTF-8 character passes, so the overlong refusal above comes from the encoding
  // and not from bytes above 0x7F.
  EXPECT_TRUE(DecodeReplyValidator::metadataFields(reply("caf\xC3\xA9"), 5, -1, 2));
}

TEST(DecodeReplyValidatorTest, DatesAreBoundedToYearsOneToNineThousandNineHundredNinetyNine) {
  // The upper bound is inclusive, and one second later is refused. The lower bound is exact, so
  // half a second before it already fails.
  EXPECT_TRUE(DecodeReplyValidator::boundedDate(253'402'300'799.0, true));
  EXPECT_FALSE(DecodeReplyValidator::boundedDate(253'402'300'800.0, true));
  EXPECT_TRUE(DecodeReplyValidator::boundedDate(-62'135'596'800.0, true));
  EXPECT_FALSE(DecodeReplyValidator::boundedDate(-62'135'596'800.5, true));
  // When hasDate is false the value is refused whatever it holds.
  EXPECT_FALSE(DecodeReplyValidator::boundedDate(1'000.0, false));
  EXPECT_FALSE(DecodeReplyValidator::boundedDate(std::nan(""), true));
  EXPECT_FALSE(DecodeReplyValidator::boundedDate(std::numeric_limits<double>::infinity(), true));
}

}  // namespace
}  // namespace kestrune
