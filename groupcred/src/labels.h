// Every label of the construction. Each
// derived value has its own; changing one changes the pinned vectors.
#pragma once

#include <string_view>

namespace groupcred::labels {

// Shared by all nine generators, which differ only in the name hashed as the following part.
inline constexpr std::string_view kGenerator = "zarnu-pgs-v1/generator";
// a1 and a2 come from the same master key, so only these two labels keep the scalars apart.
inline constexpr std::string_view kGroupA1 = "zarnu-pgs-v1/group/a1";
inline constexpr std::string_view kGroupA2 = "zarnu-pgs-v1/group/a2";
// Hashed without a key, unlike the group labels around it: whoever holds A can recompute the
// identifier.
inline constexpr std::string_view kGroupId = "zarnu-pgs-v1/group/id";
inline constexpr std::string_view kGroupBlobEnc = "zarnu-pgs-v1/group/blob-enc";
inline constexpr std::string_view kGroupBlobNonce = "zarnu-pgs-v1/group/blob-nonce";
inline constexpr std::string_view kUidM1 = "zarnu-pgs-v1/uid/M1";
inline constexpr std::string_view kUidM2 = "zarnu-pgs-v1/uid/M2";
inline constexpr std::string_view kCredUid = "zarnu-pgs-v1/cred/uid";
inline constexpr std::string_view kCredDay = "zarnu-pgs-v1/cred/day";
// The six server labels expand one Randomness; two equal labels would make two MAC keys the same
// scalar.
inline constexpr std::string_view kServerW = "zarnu-pgs-v1/server/w";
inline constexpr std::string_view kServerWprime = "zarnu-pgs-v1/server/wprime";
inline constexpr std::string_view kServerX0 = "zarnu-pgs-v1/server/x0";
inline constexpr std::string_view kServerX1 = "zarnu-pgs-v1/server/x1";
inline constexpr std::string_view kServerY1 = "zarnu-pgs-v1/server/y1";
inline constexpr std::string_view kServerY2 = "zarnu-pgs-v1/server/y2";
// issue() derives t, U and the proof's nonce key from one Randomness under these three labels.
inline constexpr std::string_view kIssueT = "zarnu-pgs-v1/issue/t";
inline constexpr std::string_view kIssueU = "zarnu-pgs-v1/issue/U";
inline constexpr std::string_view kIssueProof = "zarnu-pgs-v1/issue/proof";
// Yields the scalar that masks the credential in present(); the proof's nonce key comes from the
// same Randomness under the next label.
inline constexpr std::string_view kPresentZ = "zarnu-pgs-v1/present/z";
inline constexpr std::string_view kPresentProof = "zarnu-pgs-v1/present/proof";
inline constexpr std::string_view kSigma = "zarnu-pgs-v1/sigma";
inline constexpr std::string_view kSigmaNonce = "zarnu-pgs-v1/sigma/nonce";
inline constexpr std::string_view kBlobNonce = "zarnu-pgs-v1/blob/nonce";

// Statement names go into the transcript literally, without the prefix.
inline constexpr std::string_view kIssuanceStatement = "issuance";
inline constexpr std::string_view kPresentationStatement = "presentation";

}  // namespace groupcred::labels
