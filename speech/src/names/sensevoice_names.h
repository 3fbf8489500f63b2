// Tensor names of sensevoice's own parts: the stored feature normalisation, the prefix embedding rows and the CTC
// head (its encoder takes the SAN-M names).
#pragma once

namespace transcribe::sensevoice_names {

inline constexpr const char* kCmvnShift = "frontend.cmvn.shift";
inline constexpr const char* kCmvnScale = "frontend.cmvn.scale";
inline constexpr const char* kEmbed = "enc.embed.weight";
inline constexpr const char* kCtcHeadW = "ctc.head.weight";
inline constexpr const char* kCtcHeadB = "ctc.head.bias";

}  // namespace transcribe::sensevoice_names
