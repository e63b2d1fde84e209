// The saved frame of a fitted model: exact bytes of the writer, bit-for-bit round trips, and the
// header and decoding errors of damaged or hostile frames.
#include "persistence/frame.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <variant>

#include "fit/inference.hpp"
#include "persistence/crc32c.hpp"

namespace zelki::persistence {
namespace {

// A complete, consistent model (one column: the intercept, as an re term without levels), in
// exactly the text the writer produces.
constexpr std::string_view kMinimalBody =
    R"({"beta":{"v":1,"dim":[1],"data":[0.5]},"rho":{"v":1,"dim":[1],"data":[0.0]},)"
    R"("lambda":{"v":1,"dim":[1],"data":[1.0]},"scale":1.0,"edf_total":1.0,)"
    R"("edf_per_term":{"v":1,"dim":[1],"data":[0.0]},"n":3,"n_iters":2,"converged":true,)"
    R"("reml_value":-1.5,"predictor":{"kind":"re","levels":[]},)"
    R"("vcov":{"v":1,"dim":[1,1],"data":[0.25]},"link_kind":"Identity"})";

// A frame around the body; from version 2 on it is sealed with the CRC-32C of all that precedes.
std::string frame_of(std::string_view body, std::uint32_t version = kFormatVersion) {
  // Assembles a frame the way the writer is expected to: the magic, the version in four bytes,
  // then the body length in eight bytes starting at offset 9, so the header is 17 bytes before the
  // body begins.
  std::string frame(kMagic);
  // Little-endian: byte i holds bits 8i to 8i+7 of the version. Version 2 gives the bytes 02 00 00
  // 00, which is what the writer's header check compares the first nine bytes against.
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((version >> (8 * i)) & 0xFF));
  const std::uint64_t length = body.size();
  // The 64-bit body length is also little-endian. The header test reads it back from bytes 9 to
  // 16, and the overflow cases overwrite exactly these eight bytes.
  for (int i = 0; i < 8; ++i) frame.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  frame += body;
  // Version 1 frames end right after the body. The version 1 truncation and trailing-byte cases
  // expect messages with no checksum in them.
  if (version >= 2) {
    // The CRC covers everything written so far, header and body, but never its own four bytes. So
    // any single flipped bit in the header or body changes it.
    const std::uint32_t crc = crc32c(frame);
    // The checksum is stored little-endian as well. stored_crc rebuilds it by reading the last
    // four bytes from the end.
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((crc >> (8 * i)) & 0xFF));
  }
  return frame;
}

// The JSON body of a frame written by serialize.
std::string body_of(const std::string& frame) {
  // Strips the 17-byte header and the trailing checksum. This assumes a frame of the current,
  // sealed version; on a version 1 frame it would also cut off four body bytes.
  return frame.substr(kHeaderSize, frame.size() - kHeaderSize - kChecksumSize);
}

// Replaces only the first occurrence of from. If the text is absent, a test failure naming it is
// recorded. Callers rely on the first occurrence, e.g. "[0.5]" is the beta data, not a later
// array.
std::string replaced(std::string_view body, std::string_view from, std::string_view to) {
  std::string out(body);
  const auto at = out.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return out.replace(at, from.size(), to);
}

// Turns a load result into one string so that EXPECT_EQ can compare whole messages. The two
// sentinel texts tell a load that succeeded apart from an error of another kind.
std::string error_message(const Result<fit::FittedGam>& result) {
  if (result.has_value()) return "(no error)";
  const auto* invalid = std::get_if<InvalidParameter>(&result.error());
  return invalid != nullptr ? invalid->message : "(not InvalidParameter)";
}

// Comparing bit patterns tells -0.0 from 0.0 and matches NaN against itself, where == would call
// -0.0 and 0.0 equal and every NaN unequal.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Values whose shortest text is awkward: signed zero, subnormals, the extremes, both notations.
fit::FittedGam awkward_model() {
  // Twelve values chosen so their shortest round-trip text is hard to get right: the smallest
  // subnormal 5e-324, DBL_MAX, values on both sides of the switch to exponent notation (1e15 and
  // 1e16), and inexact decimals such as 0.1 and 1/3.
  const double awkward[] = {0.1,   -0.0,    5e-324, std::numeric_limits<double>::max(),
                            1e-7,  2.5e-7,  1e15,   1e16,
                            -1e-5, 1.0 / 3, 1e23,   -123456.789};
  // Each call returns the next entry, cycling through the array, and negates draws 1, 4, 7 and so
  // on. The counter lives in the mutable init-capture, so the draw order (centring, then
  // reparam_v, then beta) fixes every value. Because 12 is a multiple of 3, each entry keeps the
  // same sign on every pass, e.g. entry 4 always comes out as -1e-7.
  auto next = [&, i = 0]() mutable {
    const double scaled = awkward[i % std::size(awkward)] * (i % 3 == 1 ? -1.0 : 1.0);
    ++i;
    return scaled;
  };
  // Five knots give a 5×4 centring (20 draws), a 4×4 reparam_v (16 draws) and five coefficients.
  // The load checks later speak of "5 coefficients" and "4 columns starting at 1".
  const Eigen::Index k = 5;
  design::CrStablePredictor predictor;
  // Evenly spaced knots: -1, -0.25, 0.5, 1.25, 2.
  predictor.knots = Vector::LinSpaced(k, -1.0, 2.0);
  predictor.centring = Matrix(k, k - 1);
  predictor.reparam_v = Matrix(k - 1, k - 1);
  // Eigen's linear index walks the column-major storage, so the matrix is filled column by column.
  for (Eigen::Index i = 0; i < predictor.centring.size(); ++i) predictor.centring(i) = next();
  for (Eigen::Index i = 0; i < predictor.reparam_v.size(); ++i) predictor.reparam_v(i) = next();
  fit::FittedGam model;
  model.predictor.variant = predictor;
  model.beta = Vector(k);
  for (Eigen::Index i = 0; i < k; ++i) model.beta[i] = next();
  // The loader requires lambda to equal exp(rho) elementwise. Deriving lambda here rather than
  // storing a separate value keeps that check satisfied; LambdaDisagreesWithRho breaks it on
  // purpose.
  model.rho = Vector::Constant(1, -2.75);
  model.lambda = model.rho.array().exp();
  model.scale = 0.7;
  model.edf_total = 4.123456789012345;
  model.edf_per_term = Vector::Constant(1, 3.123456789012345);
  // This is 2⁶⁴ − 1, the largest u64. It can only round-trip if the count is never passed through
  // a double, which would round it to 2⁶⁴.
  model.n = 18446744073709551615ULL;
  model.n_iters = 7;
  model.converged = true;
  // Near the bottom of the double range but finite, since a non-finite value would be written as
  // null.
  model.reml_value = -1e300;
  // A covariance must be symmetric positive semi-definite with a positive diagonal: awkward
  // positive variances and awkward symmetric covariances far too small to upset definiteness.
  model.vcov = Matrix(k, k);
  // Every variance is positive, as the loader demands, and they span from 5e-300 to 1e23.
  const double variances[] = {0.1, 5e-300, 1e23, 1.0 / 3, 2.5e-7};
  // Each off-diagonal pair is written in one assignment, so the matrix is exactly symmetric. The
  // entries alternate between -0.0 and 5e-324 by the parity of i + j; these are too small to
  // affect definiteness but test signed-zero and subnormal text.
  for (Eigen::Index j = 0; j < k; ++j) {
    model.vcov(j, j) = variances[j];
    for (Eigen::Index i = 0; i < j; ++i)
      model.vcov(i, j) = model.vcov(j, i) = (i + j) % 2 ? -0.0 : 5e-324;
  }
  // Logit is the link that FamilyOfAnotherLink expects to see in its error when a Poisson family
  // (a Log-link family) is attached.
  model.link_kind = family::LinkKind::Logit;
  return model;
}

// The coefficients and covariance resized to p, for a predictor of another width.
void resize_coefficients(fit::FittedGam& model, Eigen::Index p) {
  // A scaled identity is symmetric positive definite for any p, so the load checks pass whatever
  // width the new predictor has.
  model.beta = Vector::LinSpaced(p, -1.5, 2.25);
  model.vcov = Matrix::Identity(p, p) * 0.125;
}

// The shape assertions return from this helper before any element is indexed when sizes differ.
// Each failure is reported with its linear index.
void expect_same_bits(const Matrix& a, const Matrix& b) {
  ASSERT_EQ(a.rows(), b.rows());
  ASSERT_EQ(a.cols(), b.cols());
  for (Eigen::Index i = 0; i < a.size(); ++i) EXPECT_EQ(bits(a(i)), bits(b(i))) << i;
}

// Loading awkward_model's frame must reproduce every double bit for bit, including the signed
// zeros and subnormals. The predictor must come back as the same alternative.
TEST(FrameTest, RoundTripIsBitForBit) {
  const fit::FittedGam model = awkward_model();
  const std::string frame = serialize(model);
  auto back = deserialize(frame);
  ASSERT_TRUE(back.has_value()) << error_message(back);
  expect_same_bits(back->beta, model.beta);
  expect_same_bits(back->rho, model.rho);
  expect_same_bits(back->lambda, model.lambda);
  expect_same_bits(back->edf_per_term, model.edf_per_term);
  expect_same_bits(back->vcov, model.vcov);
  EXPECT_EQ(bits(back->scale), bits(model.scale));
  EXPECT_EQ(bits(back->edf_total), bits(model.edf_total));
  EXPECT_EQ(bits(back->reml_value), bits(model.reml_value));
  EXPECT_EQ(back->n, model.n);
  EXPECT_EQ(back->n_iters, model.n_iters);
  EXPECT_EQ(back->converged, model.converged);
  EXPECT_EQ(back->link_kind, model.link_kind);
  // std::get throws if the predictor read back is of another kind, which fails the test rather
  // than reading the wrong member.
  const auto& p = std::get<design::CrStablePredictor>(back->predictor.variant);
  const auto& q = std::get<design::CrStablePredictor>(model.predictor.variant);
  expect_same_bits(p.knots, q.knots);
  expect_same_bits(p.centring, q.centring);
  expect_same_bits(p.reparam_v, q.reparam_v);
  // The writer is deterministic, so a second round gives the same bytes.
  EXPECT_EQ(serialize(*back), frame);
}

// The column ranges follow from the terms' widths after the intercept. The stable term has 4
// columns ([1,5)). The tensor has 3 × 4 = 12 basis functions centred to 11 ([5,16)). The re term
// has three levels ([16,19)). The cr term reuses the 5×4 centring ([19,23)). That gives 23
// coefficients.
TEST(FrameTest, AdditivePredictorWithEveryTermKindRoundTrips) {
  fit::FittedGam model = awkward_model();
  const auto stable = std::get<design::CrStablePredictor>(model.predictor.variant);
  design::TensorPredictor tensor;
  tensor.col_a = 1;
  tensor.col_b = 2;
  tensor.knots_a = Vector::LinSpaced(3, 0.0, 1.0);
  tensor.knots_b = Vector::LinSpaced(4, -0.5, 0.5);
  tensor.xp_a = Matrix::Identity(3, 3);
  tensor.xp_b = Matrix::Identity(4, 4);
  tensor.centring = Matrix::Constant(12, 11, 1.0 / 3);
  design::AdditivePredictor additive;
  additive.term_predictors = {
      design::Predictor{stable}, design::Predictor{tensor},
      design::Predictor{design::RePredictor{{-1.0, 0.5, 2.0}}},
      design::Predictor{design::CrPredictor{stable.knots, stable.centring}}};
  // These are the input columns each term reads; the tensor reads col_a 1 and col_b 2, matching
  // its fields.
  additive.cols_used = {{0}, {1, 2}, {3}, {0}};
  additive.term_col_ranges = {{1, 5}, {5, 16}, {16, 19}, {19, 23}};
  model.predictor.variant = additive;
  resize_coefficients(model, 23);
  const std::string frame = serialize(model);
  // Every value reads back to itself, so the deterministic writer reproduces the same bytes.
  auto back = deserialize(frame);
  ASSERT_TRUE(back.has_value()) << error_message(back);
  EXPECT_EQ(serialize(*back), frame);
  const std::string body = body_of(frame);
  // Members are written in stored order with no whitespace, so exact substrings of the body can be
  // searched for.
  EXPECT_NE(body.find(R"("cols_used":[[0],[1,2],[3],[0]],"term_col_ranges":[[1,5],[5,16],)"),
            std::string::npos);
  EXPECT_NE(body.find(R"({"kind":"tensor","col_a":1,"col_b":2,"bs_a":"cr","bs_b":"cr",)"),
            std::string::npos);
  // Only the tensor's second margin is changed to an unsupported basis. The error position is the
  // offset of "bs_b":"cr" in the body plus its 11 characters, i.e. just after the value's closing
  // quote. Byte and column agree because the body is one line and offsets count from the body's
  // start.
  EXPECT_EQ(
      error_message(deserialize(frame_of(replaced(body, "\"bs_b\":\"cr\"", "\"bs_b\":\"tp\"")))),
      "FittedGam::deserialize: JSON decode failed at byte " +
          std::to_string(body.find("\"bs_b\":\"cr\"") + 11) +
          ": unknown variant `tp`, expected `cr` at line 1 column " +
          std::to_string(body.find("\"bs_b\":\"cr\"") + 11));
  // A column range must be a pair; a third element is refused while decoding, not by the later
  // load checks.
  EXPECT_NE(error_message(deserialize(frame_of(replaced(body, "[[1,5]", "[[1,5,6]"))))
                .find("invalid length 3, expected an array of 2 elements"),
            std::string::npos);
}

TEST(FrameTest, WritesHeaderAndCompactBodyInStoredOrder) {
  // Loading the minimal body and writing it again must give back the identical frame. This pins
  // the writer's spelling of each number and the order of its members.
  auto model = deserialize(frame_of(kMinimalBody));
  ASSERT_TRUE(model.has_value()) << error_message(model);
  EXPECT_EQ(serialize(*model), frame_of(kMinimalBody));
  const std::string frame = serialize(awkward_model());
  // The explicit length of 9 is needed because the version bytes contain NULs, which would end a
  // plain C string early.
  EXPECT_EQ(frame.substr(0, 9), std::string("ZELKI\x02\0\0\0", 9));
  std::uint64_t length = 0;
  // Rebuilds the little-endian length, taking the most significant byte (offset 16) first.
  for (int i = 7; i >= 0; --i) length = length << 8 | static_cast<unsigned char>(frame[9 + i]);
  // The frame is exactly header, body and checksum, with nothing after them.
  EXPECT_EQ(frame.size(), kHeaderSize + length + kChecksumSize);
}

TEST(FrameTest, ReadsEquivalentSpellingsOfTheSameModel) {
  const std::string expected = frame_of(kMinimalBody);
  // The same model given as a positional array of the thirteen values. Numbers are spelled
  // differently (0, 1, 25e-2) and the keys inside the predictor and vcov objects are reordered.
  // Writing it back must give the canonical text.
  const std::string array_form =
      R"([{"v":1,"dim":[1],"data":[0.5]},{"v":1,"dim":[1],"data":[0]},)"
      R"({"v":1,"dim":[1],"data":[1]},1,1.0,{"v":1,"dim":[1],"data":[0.0]},3,2,true,-1.5,)"
      R"({"levels":[],"kind":"re"},{"data":[25e-2],"dim":[1,1],"v":1},"Identity"])";
  // The same members in another order. It adds surrounding whitespace, an unknown member "extra"
  // that is skipped, the scale spelled 1E0, and a repeated "data" key inside the vcov array, where
  // the later 0.25 must be kept. It then splices kMinimalBody from beta up to scale and from
  // edf_total up to vcov, so no top-level member appears twice.
  const std::string reordered_with_extras =
      " \n{\"link_kind\":\"Identity\",\"extra\":{\"a\":[1,{\"b\":null}]},"
      R"("vcov":{"dim":[1,1],"v":1,"data":[1.0],"data":[0.25]},"scale":1E0,)" +
      std::string(kMinimalBody.substr(1, kMinimalBody.find(",\"scale\"") - 1)) +
      std::string(kMinimalBody.substr(
          kMinimalBody.find(",\"edf_total\""),
          kMinimalBody.find(",\"vcov\"") - kMinimalBody.find(",\"edf_total\""))) +
      "} \r\n";
  // Both spellings must load and write back the frame of kMinimalBody.
  for (const std::string& body : {array_form, reordered_with_extras}) {
    auto model = deserialize(frame_of(body));
    ASSERT_TRUE(model.has_value()) << error_message(model) << "\n" << body;
    EXPECT_EQ(serialize(*model), expected) << body;
  }
}

// Non-finite floats are written as null. A NaN scale (a degenerate fit's) reads back as NaN; a
// null where a fit always has a finite value is refused when the model is loaded.
TEST(FrameTest, NonFiniteFloatsAreWrittenAsNullAndReadAsNaN) {
  // A NaN scale is written as null and loads back as NaN.
  fit::FittedGam model = awkward_model();
  model.scale = std::nan("");
  const std::string frame = serialize(model);
  EXPECT_NE(frame.find("\"scale\":null"), std::string::npos);
  auto back = deserialize(frame);
  ASSERT_TRUE(back.has_value()) << error_message(back);
  EXPECT_TRUE(std::isnan(back->scale));
  // A single infinity is written as null and read as NaN. The refusal names the NaN and not the
  // asymmetry the one changed entry also creates, so the NaN check runs first.
  model.vcov(1, 2) = std::numeric_limits<double>::infinity();
  EXPECT_EQ(error_message(deserialize(serialize(model))),
            "FittedGam::deserialize: inconsistent model: vcov holds NaN (null in the file)");
}

// Every family, with awkward parameter values, reads back to the same bytes; a body without a
// family (a model saved before it was recorded) loads without one, and so does a null family.
TEST(FrameTest, FamilyRoundTripsAndMayBeAbsent) {
  using namespace family::fitted;
  // Each family is paired with a link it accepts, so only the round trip of the family is tested.
  // stored is the exact text expected for it, as the body's last member.
  const struct {
    family::FittedFamily family;
    family::LinkKind link;
    std::string stored;
  } cases[] = {
      {Gaussian{}, family::LinkKind::Identity, R"({"kind":"gaussian"})"},
      {Quasibinomial{}, family::LinkKind::Logit, R"({"kind":"quasibinomial"})"},
      {Negbin{1.0 / 3}, family::LinkKind::Log, R"({"kind":"negbin","theta":0.3333333333333333})"},
      {Tweedie{1.01, 5e-324}, family::LinkKind::Log, R"({"kind":"tweedie","p":1.01,"phi":5e-324})"},
      {Tdist{2.000001, 1e23}, family::LinkKind::Identity,
       R"({"kind":"tdist","nu":2.000001,"sigma":1e23})"},
      {Ocat{Vector{{-1.0, -0.0 + 1e-300, 7.25}}}, family::LinkKind::Identity,
       R"({"kind":"ocat","cut_points":{"v":1,"dim":[3],"data":[-1.0,1e-300,7.25]}})"},
      {Quantile{0.05, 2.5e-7, 1e15, true}, family::LinkKind::Identity,
       R"({"kind":"quantile","tau":0.05,"sigma":2.5e-7,"lambda":1000000000000000.0,"pilot":true})"},
      // Saved before the pilot existed: no such member, and none read back.
      {Quantile{0.05, 2.5e-7, 1e15, std::nullopt}, family::LinkKind::Identity,
       R"({"kind":"quantile","tau":0.05,"sigma":2.5e-7,"lambda":1000000000000000.0})"},
  };
  // The family must appear as the final member, the same alternative must come back, and writing
  // again must give the same bytes, so every parameter round-trips exactly.
  for (const auto& c : cases) {
    fit::FittedGam model = awkward_model();
    model.link_kind = c.link;
    model.family = c.family;
    const std::string frame = serialize(model);
    EXPECT_NE(body_of(frame).find(",\"family\":" + c.stored + "}"), std::string::npos)
        << body_of(frame);
    auto back = deserialize(frame);
    ASSERT_TRUE(back.has_value()) << error_message(back);
    ASSERT_TRUE(back->family.has_value());
    EXPECT_EQ(back->family->index(), c.family.index());
    EXPECT_EQ(serialize(*back), frame);
  }
  // kMinimalBody has no family member, so the model loads with none.
  auto bare = deserialize(frame_of(kMinimalBody));
  ASSERT_TRUE(bare.has_value()) << error_message(bare);
  EXPECT_FALSE(bare->family.has_value());
  // An explicit null family is treated like an absent one.
  auto null_family = deserialize(
      frame_of(replaced(kMinimalBody, "\"Identity\"}", "\"Identity\",\"family\":null}")));
  ASSERT_TRUE(null_family.has_value()) << error_message(null_family);
  EXPECT_FALSE(null_family->family.has_value());
  // The array form may carry the family as a fourteenth value.
  const std::string array_body =
      R"([{"v":1,"dim":[1],"data":[0.5]},{"v":1,"dim":[1],"data":[0]},)"
      R"({"v":1,"dim":[1],"data":[1]},1,1.0,{"v":1,"dim":[1],"data":[0.0]},3,2,true,-1.5,)"
      R"({"kind":"re","levels":[]},{"v":1,"dim":[1,1],"data":[0.25]},"Log",)"
      R"({"kind":"negbin","theta":2.5}])";
  // Here the fourteenth positional value supplies a negbin family with theta 2.5. std::get throws
  // if another family was read.
  auto from_array = deserialize(frame_of(array_body));
  ASSERT_TRUE(from_array.has_value()) << error_message(from_array);
  EXPECT_EQ(std::get<Negbin>(*from_array->family).theta, 2.5);
}

// "0x…": eight lowercase hex digits, as the checksum message writes them.
std::string hex(std::uint32_t value) {
  // The buffer holds "0x", eight digits and the terminating NUL, which is 11 chars.
  char text[11];
  // %08x pads with zeros, so every checksum prints as exactly eight lowercase digits, e.g.
  // 0x000000ff.
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(value));
  return text;
}

// The checksum stored in the last four bytes of a version 2 frame.
std::uint32_t stored_crc(const std::string& frame) {
  // Walks from the last byte backwards, shifting each earlier byte in below it. The final byte
  // therefore becomes the most significant, undoing the little-endian write.
  std::uint32_t crc = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    crc = crc << 8 | static_cast<unsigned char>(frame[frame.size() - 1 - i]);
  }
  return crc;
}

// Each damaged buffer must be refused with its exact message, which includes the
// "FittedGam::deserialize: " prefix.
TEST(FrameTest, HeaderErrors) {
  const std::string valid = frame_of(kMinimalBody);
  const std::string prefix = "FittedGam::deserialize: ";
  std::string bad_magic = valid;
  // Changes the fifth magic byte, so the reported bytes differ only in their last element.
  bad_magic[4] = 'A';
  std::string version_3 = valid;
  // Offset 5 is the low byte of the version, so the field now reads 3.
  version_3[5] = 3;
  std::string overflow = valid;
  std::string largest = valid;  // L = 2⁶⁴ − 22: no overflow, so the body is merely truncated
  // All eight length bytes are set to 0xFF first; only the low byte then differs between the two
  // buffers.
  for (int i = 0; i < 8; ++i) {
    overflow[9 + i] = largest[9 + i] = static_cast<char>(0xFF);
  }
  // 0xFF…FFEB is 2⁶⁴ − 21. Adding 17 header bytes and 4 checksum bytes gives 2⁶⁴, which wraps
  // around a 64-bit size, so it must be reported as overflow.
  overflow[9] = static_cast<char>(0xEB);  // 2⁶⁴ − 21: header, body and checksum overflow
  // 0xFF…FFEA is 2⁶⁴ − 22 (18446744073709551594). Adding 21 gives 2⁶⁴ − 1, which still fits, so
  // the frame is merely reported as truncated.
  largest[9] = static_cast<char>(0xEA);
  std::string flipped = valid;
  // Flips one bit of body byte 40 while leaving the header valid. The frame then reaches the
  // checksum comparison, and the computed CRC is over the damaged header and body.
  flipped[kHeaderSize + 40] = static_cast<char>(flipped[kHeaderSize + 40] ^ 0x04);
  // In the truncation messages, "have" counts the bytes after the header. For a sealed frame that
  // is the body plus 4 checksum bytes, so one byte short gives body + 3.
  const std::size_t body = kMinimalBody.size();
  const struct {
    std::string buffer;
    std::string message;
  } cases[] = {
      {"", "buffer too short (0 < 17 header bytes)"},
      {std::string(16, '\0'), "buffer too short (16 < 17 header bytes)"},
      {bad_magic, "bad magic; expected [90, 69, 76, 75, 73], got [90, 69, 76, 75, 65]"},
      {version_3,
       "unsupported format_version=3 (this build expects 1 or 2). Re-serialize with a matching "
       "zelki release, or roll a migration."},
      {overflow, "length overflow"},
      {largest, "truncated body (have " + std::to_string(body + 4) +
                    " bytes, header says 18446744073709551594 payload bytes and a 4-byte "
                    "checksum follow the 17-byte header)"},
      {valid.substr(0, valid.size() - 1),
       "truncated body (have " + std::to_string(body + 3) + " bytes, header says " +
           std::to_string(body) +
           " payload bytes and a 4-byte checksum follow the 17-byte header)"},
      {frame_of(kMinimalBody, 1).substr(0, kHeaderSize + body - 1),
       "truncated body (have " + std::to_string(body - 1) + " bytes, header says " +
           std::to_string(body) + " payload bytes follow the 17-byte header)"},
      {valid + "x",
       "1 trailing bytes after the " + std::to_string(kHeaderSize + body + 4) + "-byte frame"},
      {frame_of(kMinimalBody, 1) + "xy",
       "2 trailing bytes after the " + std::to_string(kHeaderSize + body) + "-byte frame"},
      {flipped, "checksum mismatch (stored crc32c " + hex(stored_crc(valid)) + ", computed " +
                    hex(crc32c(flipped.substr(0, kHeaderSize + body))) + "): the frame is corrupt"},
      {frame_of(""), "JSON decode failed at byte 0: EOF while parsing a value at line 1 column 0"},
  };
  // Every case shares the prefix, so each message entry holds only the part after it.
  for (const auto& c : cases) EXPECT_EQ(error_message(deserialize(c.buffer)), prefix + c.message);
}

// Each case gives a body and the error expected at a position found from the text in after.
struct BodyCase {
  const char* name;
  std::string body;
  std::string error;
  // The error is reported just after the last occurrence of this text in the body.
  std::string after;
};

class BodyErrorTest : public ::testing::TestWithParam<BodyCase> {};

// The expected position is the index just past the last occurrence of after. Since every body here
// is one line, the byte offset and the column are the same number.
TEST_P(BodyErrorTest, FailsWithPositionedMessage) {
  const auto& c = GetParam();
  const auto at = c.body.rfind(c.after);
  ASSERT_NE(at, std::string::npos);
  const std::string column = std::to_string(at + c.after.size());
  EXPECT_EQ(error_message(deserialize(frame_of(c.body))),
            "FittedGam::deserialize: JSON decode failed at byte " + column + ": " + c.error +
                " at line 1 column " + column);
}

// kDeep128 is 128 nested arrays, which puts the innermost one 129 levels deep once it sits inside
// the top-level object.
const std::string kDeep128 = std::string(128, '[') + std::string(128, ']');

INSTANTIATE_TEST_SUITE_P(
    Frame, BodyErrorTest,
    ::testing::Values(
        BodyCase{"DuplicateMember", replaced(kMinimalBody, "\"rho\":", "\"beta\":"),
                 "duplicate field `beta`", "\"beta\":"},
        BodyCase{"MissingMember", replaced(kMinimalBody, ",\"link_kind\":\"Identity\"", ""),
                 "missing field `link_kind`", "}"},
        BodyCase{"MissingKind", replaced(kMinimalBody, "\"kind\":\"re\",", ""),
                 "missing field `kind`", "\"levels\":[]}"},
        BodyCase{"DuplicateKind",
                 replaced(kMinimalBody, "\"levels\"", "\"kind\":\"re\",\"levels\""),
                 "duplicate field `kind`", "\"kind\":"},
        BodyCase{"UnknownKind", replaced(kMinimalBody, "\"kind\":\"re\"", "\"kind\":\"te\""),
                 "unknown variant `te`, expected one of `cr`, `re`, `cr_stable`, `additive`, "
                 "`tensor`, `linear`, `factor`, `cc`, `tp`, `by`",
                 "\"kind\":\"te\""},
        BodyCase{"UnknownLink", replaced(kMinimalBody, "\"Identity\"", "\"identity\""),
                 "unknown variant `identity`, expected one of `Identity`, `Log`, `Logit`",
                 "\"identity\""},
        BodyCase{"UnknownFamily",
                 replaced(kMinimalBody, "\"Identity\"}",
                          "\"Identity\",\"family\":{\"kind\":\"logistic\"}}"),
                 "unknown variant `logistic`, expected one of `gaussian`, `binomial`, "
                 "`quasibinomial`, `poisson`, `quasipoisson`, `gamma`, `inverse_gaussian`, "
                 "`negbin`, `tweedie`, `tdist`, `ocat`, `quantile`",
                 "\"kind\":\"logistic\""},
        BodyCase{"FamilyParameterMissing",
                 replaced(kMinimalBody, "\"Identity\"}",
                          "\"Identity\",\"family\":{\"kind\":\"tdist\",\"nu\":3.0}}"),
                 "missing field `sigma`", "\"nu\":3.0}"},
        BodyCase{"ArrayVersion", replaced(kMinimalBody, "{\"v\":1", "{\"v\":2"),
                 "unknown array version: 2", "{\"v\":2"},
        BodyCase{"ArrayUnknownKey", replaced(kMinimalBody, "[0.5]}", "[0.5],\"x\":1}"),
                 "unknown field `x`, expected one of `v`, `dim`, `data`", "\"x\":"},
        BodyCase{"ArrayMissingData", replaced(kMinimalBody, ",\"data\":[0.5]", ""),
                 "missing field `data`", "\"dim\":[1]}"},
        BodyCase{"DataDisagreesWithExtent",
                 replaced(kMinimalBody, "[1],\"data\":[0.5]", "[2],\"data\":[0.5]"),
                 "data and dimension must match in size", "[0.5]}"},
        BodyCase{"MatrixWithOneExtent", replaced(kMinimalBody, "[1,1]", "[1]"),
                 "invalid length 1, expected an array of 2 extents", "\"dim\":[1]"},
        // 2³² × 2³² wraps to 0 in 64 bits; an empty 0 × 10¹⁸ matrix matches its empty data.
        BodyCase{"OverflowingExtents", replaced(kMinimalBody, "[1,1]", "[4294967296,4294967296]"),
                 "array extent 4294967296 exceeds the document length", "[0.25]}"},
        BodyCase{
            "HugeEmptyExtent",
            replaced(kMinimalBody, "[1,1],\"data\":[0.25]", "[0,1000000000000000000],\"data\":[]"),
            "array extent 1000000000000000000 exceeds the document length", "\"data\":[]}"},
        BodyCase{"NullCount", replaced(kMinimalBody, "\"n\":3", "\"n\":null"),
                 "invalid type: null, expected u64", "\"n\":null"},
        BodyCase{"NegativeCount", replaced(kMinimalBody, "\"n\":3", "\"n\":-3"),
                 "invalid value: integer `-3`, expected u64", "\"n\":-3"},
        BodyCase{"FractionalCount", replaced(kMinimalBody, "\"n\":3", "\"n\":3.0"),
                 "invalid type: floating point `3.0`, expected u64", "\"n\":3.0"},
        BodyCase{"FloatOutOfRange", replaced(kMinimalBody, "[0.5]", "[1e400]"),
                 "number out of range", "1e400"},
        BodyCase{"StringForFloat", replaced(kMinimalBody, "\"scale\":1.0", "\"scale\":\"1.0\""),
                 "invalid type: string \"1.0\", expected f64", "\"scale\":\"1.0\""},
        BodyCase{"BadLiteral", replaced(kMinimalBody, "true", "yes"), "expected value",
                 "\"converged\":y"},
        BodyCase{"LeadingZero", replaced(kMinimalBody, "\"n\":3", "\"n\":03"),
                 "expected `,` or `}`", "\"n\":03"},
        BodyCase{"TrailingComma", replaced(kMinimalBody, "\"levels\":[]", "\"levels\":[1.0,]"),
                 "trailing comma", "[1.0,]"},
        BodyCase{"TrailingCharacters", std::string(kMinimalBody) + " x", "trailing characters",
                 " x"},
        BodyCase{"UnterminatedString", std::string(kMinimalBody.substr(0, 5)),
                 "EOF while parsing a string", "{\"bet"},
        BodyCase{"TopLevelNotAnObject", "3.5",
                 "invalid type: floating point `3.5`, expected struct FittedGam", "3.5"},
        BodyCase{"ShortArrayForm", "[]",
                 "invalid length 0, expected struct FittedGam with 13 to 14 elements", "]"},
        // The top-level object is level 1, so 128 nested arrays inside it are one too many.
        BodyCase{"TooDeep", "{\"junk\":" + kDeep128 + "," + std::string(kMinimalBody.substr(1)),
                 "recursion limit exceeded", "{\"junk\":" + std::string(128, '[')}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// 127 arrays inside the object make 128 levels, the deepest nesting the decoder accepts; one more
// gives TooDeep.
TEST(FrameTest, NestingOf128LevelsIsAccepted) {
  const std::string deep_127 = std::string(127, '[') + std::string(127, ']');
  auto model =
      deserialize(frame_of("{\"junk\":" + deep_127 + "," + std::string(kMinimalBody.substr(1))));
  EXPECT_TRUE(model.has_value()) << error_message(model);
}

// Each damaged body is framed again with a fresh checksum, so the JSON decoder and load checks see
// it, not the CRC comparison.
TEST(FrameTest, EveryTruncationAndByteFlipFailsCleanlyOrPredicts) {
  // Run under the sanitizers, this is a small deterministic fuzz: no damaged frame may read out
  // of bounds, and whatever loads must either predict or refuse with an error.
  const std::string body = body_of(serialize(awkward_model()));
  const Matrix x_new = Matrix::Constant(3, 1, 0.5);
  // Every seventh proper prefix of the body, the empty one included, must be refused.
  for (std::size_t cut = 0; cut < body.size(); cut += 7) {
    EXPECT_FALSE(deserialize(frame_of(body.substr(0, cut))).has_value());
  }
  // Every third byte is XORed with 0x15. Whatever still loads is used for a prediction on three
  // rows of 0.5, so any inconsistency the load checks let through would surface in predict.
  for (std::size_t at = 0; at < body.size(); at += 3) {
    std::string damaged = body;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x15);
    auto model = deserialize(frame_of(damaged));
    if (model.has_value()) (void)fit::predict(*model, x_new);
  }
}

// The checksum against a bit-at-a-time CRC-32C written from its definition (reflected polynomial
// 0x82F63B78, all-ones start and final xor), over lengths that exercise both the eight-byte and
// the single-byte paths, and its published check value.
TEST(Crc32cTest, MatchesTheBitwiseDefinition) {
  // A reference CRC computed one bit at a time: shift right, and XOR in the reflected polynomial
  // whenever the bit shifted out is 1.
  const auto bitwise = [](std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFU;
    for (const char c : bytes) {
      crc ^= static_cast<unsigned char>(c);
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 1U) ? (crc >> 1) ^ 0x82F63B78U : crc >> 1;
    }
    return crc ^ 0xFFFFFFFFU;
  };
  // "123456789" is the standard check input for CRC algorithms; 0xE3069283 is the CRC-32C check
  // value.
  EXPECT_EQ(crc32c("123456789"), 0xE3069283U);
  // With no input, the all-ones start and the final XOR cancel, giving 0.
  EXPECT_EQ(crc32c(""), 0U);
  std::string text;
  // Compares lengths 0 through 69, since each comparison happens before the next byte is pushed.
  // The bytes i·37 + 11, truncated to char, cover varied values.
  for (int i = 0; i < 70; ++i) {
    EXPECT_EQ(crc32c(text), bitwise(text)) << "length " << i;
    text.push_back(static_cast<char>(i * 37 + 11));
  }
}

// A CRC detects every single-bit error, and the header fields fail their own checks: no flipped
// bit anywhere in a sealed frame, checksum included, yields a model.
TEST(FrameTest, EverySingleBitFlipOfASealedFrameIsRefused) {
  // Tries all eight single-bit flips at every byte of a sealed frame, magic, version, length and
  // checksum included, and counts how many still load.
  const std::string frame = serialize(awkward_model());
  std::size_t loaded = 0;
  for (std::size_t at = 0; at < frame.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string damaged = frame;
      damaged[at] = static_cast<char>(damaged[at] ^ (1 << bit));
      loaded += deserialize(damaged).has_value() ? 1 : 0;
    }
  }
  EXPECT_EQ(loaded, 0u);
}

// A damage function is a plain function pointer, which the captureless lambdas in the cases
// convert to.
struct LoadCase {
  const char* name;
  void (*damage)(fit::FittedGam&);
  const char* error;
};

class LoadCheckTest : public ::testing::TestWithParam<LoadCase> {};

// A model that every fit could have produced, damaged in one respect, written with a valid
// checksum: the inconsistency is refused on loading, before any use allocates from it.
TEST_P(LoadCheckTest, RefusesInconsistentModel) {
  fit::FittedGam model = awkward_model();
  // A scaled identity replaces the awkward covariance so each case trips only its own check. For
  // example, IndefiniteVcov's 0.2 off-diagonal gives the block [[0.125, 0.2], [0.2, 0.125]], with
  // eigenvalues 0.325 and −0.075.
  model.vcov = Matrix::Identity(5, 5) * 0.125;
  // Before damage, the model must load. This proves that the refusal below comes from the single
  // damaged value.
  ASSERT_TRUE(deserialize(serialize(model)).has_value());
  // The damaged model goes through serialize, so the frame carries a valid checksum and the
  // refusal can only come from the load-time consistency checks.
  GetParam().damage(model);
  EXPECT_EQ(error_message(deserialize(serialize(model))),
            std::string("FittedGam::deserialize: inconsistent model: ") + GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Frame, LoadCheckTest,
    ::testing::Values(
        LoadCase{"LambdaDisagreesWithRho", [](fit::FittedGam& m) { m.lambda[0] = 0.5; },
                 "lambda 0.5 disagrees with rho -2.75 at 0 (lambda = exp(rho))"},
        LoadCase{"NegativeScale", [](fit::FittedGam& m) { m.scale = -0.7; },
                 "scale is negative: -0.7"},
        LoadCase{"NegativeEdf", [](fit::FittedGam& m) { m.edf_total = -1.0; },
                 "edf_total is -1 for 5 coefficients"},
        LoadCase{"NegativeTermEdf", [](fit::FittedGam& m) { m.edf_per_term[0] = -0.5; },
                 "edf_per_term is -0.5 at 0"},
        LoadCase{"NullInBeta", [](fit::FittedGam& m) { m.beta[2] = std::nan(""); },
                 "beta holds NaN (null in the file)"},
        LoadCase{"NegatedVcov", [](fit::FittedGam& m) { m.vcov = -m.vcov; },
                 "vcov has the non-positive variance -0.125 at 0"},
        LoadCase{"ZeroVcov", [](fit::FittedGam& m) { m.vcov.setZero(); },
                 "vcov has the non-positive variance 0 at 0"},
        LoadCase{"AsymmetricVcov",
                 [](fit::FittedGam& m) {
                   // The off-diagonal pair differs (0.01 against 0.02), yet the matrix keeps a
                   // positive diagonal, so only the symmetry check fails.
                   m.vcov(0, 1) = 0.01;
                   m.vcov(1, 0) = 0.02;
                 },
                 "vcov is not symmetric"},
        LoadCase{"IndefiniteVcov", [](fit::FittedGam& m) { m.vcov(0, 1) = m.vcov(1, 0) = 0.2; },
                 "vcov is not positive semi-definite"},
        LoadCase{"VcovOfAnotherWidth", [](fit::FittedGam& m) { m.vcov = Matrix::Identity(4, 4); },
                 "vcov is 4×4; expected p×p for p = 5"},
        LoadCase{"RangeBeyondP",
                 [](fit::FittedGam& m) {
                   // A single-term additive predictor whose range [1, 9) claims eight columns,
                   // while the stable term's 5×4 centring gives only four.
                   const auto stable = std::get<design::CrStablePredictor>(m.predictor.variant);
                   design::AdditivePredictor additive;
                   additive.term_predictors = {design::Predictor{stable}};
                   additive.cols_used = {{0}};
                   additive.term_col_ranges = {{1, 9}};
                   m.predictor.variant = additive;
                 },
                 "term 0 has term_col_ranges [1, 9); its block has 4 columns starting at 1"},
        // 8000 knots with an 8000×0 centring: a small file whose prediction would build 8000²
        // spline tables before finding out that it has no columns.
        LoadCase{"KnotsWithoutCentringColumns",
                 [](fit::FittedGam& m) {
                   // 8000 knots with a centring of zero columns.
                   m.predictor.variant =
                       design::CrPredictor{Vector::LinSpaced(8000, 0.0, 1.0), Matrix(8000, 0)};
                 },
                 "cr centring is 8000×0; expected 8000 rows and 1 to 8000 columns"},
        // A one-column transform of 8000 knots would make a small file cost 8000² at predict.
        LoadCase{"NonSquareMarginTransform",
                 [](fit::FittedGam& m) {
                   // Only xp_a is wrong: an 8000×1 transform where the check expects one matching
                   // its 8000 knots. The second margin's transform is square for its 3 knots.
                   design::TensorPredictor tensor;
                   tensor.knots_a = Vector::LinSpaced(8000, 0.0, 1.0);
                   tensor.knots_b = Vector::LinSpaced(3, 0.0, 1.0);
                   tensor.xp_a = Matrix::Ones(8000, 1);
                   tensor.xp_b = Matrix::Identity(3, 3);
                   tensor.centring = Matrix::Ones(3, 2);
                   m.predictor.variant = tensor;
                 },
                 "tensor xp_a is 8000×1 for 8000 knots"},
        // 10⁶ levels for five coefficients: a prediction would allocate n × 10⁶ indicators.
        LoadCase{"LevelsBeyondP",
                 [](fit::FittedGam& m) {
                   // A million levels; by the error message, the predictor would build 1000001
                   // columns against five entries of beta.
                   std::vector<double> levels(1000000);
                   for (std::size_t i = 0; i < levels.size(); ++i)
                     levels[i] = static_cast<double>(i);
                   m.predictor.variant = design::RePredictor{std::move(levels)};
                 },
                 "the predictor builds 1000001 columns but beta has 5 entries"},
        LoadCase{"NegbinThetaZero",
                 [](fit::FittedGam& m) {
                   // The Log link matches negbin, so the link check passes and the theta check is
                   // the one that fires. The other family cases set a matching link for the same
                   // reason.
                   m.link_kind = family::LinkKind::Log;
                   m.family = family::fitted::Negbin{0.0};
                 },
                 "the negbin family's theta is 0; it must be positive and finite"},
        LoadCase{"TweediePowerTwo",
                 [](fit::FittedGam& m) {
                   m.link_kind = family::LinkKind::Log;
                   m.family = family::fitted::Tweedie{2.0, 1.0};
                 },
                 "the tweedie family's p is 2; it must be strictly between 1 and 2"},
        LoadCase{"TdistNuNaN",
                 [](fit::FittedGam& m) {
                   m.link_kind = family::LinkKind::Identity;
                   m.family = family::fitted::Tdist{std::nan(""), 1.0};
                 },
                 "the tdist family's nu is NaN; it must be positive and finite"},
        LoadCase{"OcatCutPointsDecrease",
                 [](fit::FittedGam& m) {
                   m.link_kind = family::LinkKind::Identity;
                   // The third cut point, 0.25, follows 0.5, so the order check fails at index 2.
                   m.family = family::fitted::Ocat{Vector{{-1.0, 0.5, 0.25}}};
                 },
                 "the ocat cut_points must be strictly increasing; 0.25 follows 0.5 at 2"},
        LoadCase{"OcatFirstCutPointMoved",
                 [](fit::FittedGam& m) {
                   m.link_kind = family::LinkKind::Identity;
                   // Two increasing cut points, but the first is not the fixed value -1.
                   m.family = family::fitted::Ocat{Vector{{-0.5, 0.5}}};
                 },
                 "the ocat family's first cut point is -0.5; it is fixed at -1"},
        LoadCase{"OcatOneCutPoint",
                 [](fit::FittedGam& m) {
                   m.link_kind = family::LinkKind::Identity;
                   // A single cut point, fewer than the two the error message asks for.
                   m.family = family::fitted::Ocat{Vector{{-1.0}}};
                 },
                 "the ocat family has 1 cut points; it needs at least 2 (three categories)"},
        LoadCase{"QuantileTauOne",
                 [](fit::FittedGam& m) {
                   m.link_kind = family::LinkKind::Identity;
                   // tau = 1 is at the edge of the open interval (0, 1), so it is refused.
                   m.family = family::fitted::Quantile{1.0, 1.0, 1.0, true};
                 },
                 "the quantile family's tau is 1; it must be strictly between 0 and 1"},
        LoadCase{"FamilyOfAnotherLink",
                 [](fit::FittedGam& m) { m.family = family::fitted::Poisson{}; },
                 "the poisson family has the Log link, but link_kind is Logit"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace zelki::persistence
