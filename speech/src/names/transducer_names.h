// Tensor names of the decoders after a conformer encoder that parakeet and gigaam share: the CTC head, and
// the transducer's prediction network (an embedding and LSTM layers, "<kPredLstm>.<layer>.<suffix>") and
// joint network.
#pragma once

namespace transcribe::transducer_names {

inline constexpr const char* kCtcW = "head.ctc.weight";
inline constexpr const char* kCtcB = "head.ctc.bias";

inline constexpr const char* kPredEmbedW = "pred.embed.weight";
inline constexpr const char* kPredLstm = "pred.lstm";
inline constexpr const char* kLstmWx = "Wx";
inline constexpr const char* kLstmWh = "Wh";
inline constexpr const char* kLstmBias = "bias";

inline constexpr const char* kJointEncW = "joint.enc.weight";
inline constexpr const char* kJointEncB = "joint.enc.bias";
inline constexpr const char* kJointPredW = "joint.pred.weight";
inline constexpr const char* kJointPredB = "joint.pred.bias";
inline constexpr const char* kJointOutW = "joint.out.weight";
inline constexpr const char* kJointOutB = "joint.out.bias";

}  // namespace transcribe::transducer_names
