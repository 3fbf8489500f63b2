// Tensor names of silero_vad, in the order of its tensor slots: the name in the GGUF file and the name the
// original .bin layout stores it under.
#pragma once

namespace transcribe::silero_names {

struct TensorName {
  const char* gguf;
  const char* bin;
};

inline constexpr TensorName kTensors[] = {
    {"frontend.stft_basis", "_model.stft.forward_basis_buffer"},
    {"enc.0.conv.weight", "_model.encoder.0.reparam_conv.weight"},
    {"enc.1.conv.weight", "_model.encoder.1.reparam_conv.weight"},
    {"enc.2.conv.weight", "_model.encoder.2.reparam_conv.weight"},
    {"enc.3.conv.weight", "_model.encoder.3.reparam_conv.weight"},
    {"enc.0.conv.bias", "_model.encoder.0.reparam_conv.bias"},
    {"enc.1.conv.bias", "_model.encoder.1.reparam_conv.bias"},
    {"enc.2.conv.bias", "_model.encoder.2.reparam_conv.bias"},
    {"enc.3.conv.bias", "_model.encoder.3.reparam_conv.bias"},
    {"lstm.weight_ih", "_model.decoder.rnn.weight_ih"},
    {"lstm.weight_hh", "_model.decoder.rnn.weight_hh"},
    {"lstm.bias_ih", "_model.decoder.rnn.bias_ih"},
    {"lstm.bias_hh", "_model.decoder.rnn.bias_hh"},
    {"head.weight", "_model.decoder.decoder.2.weight"},
    {"head.bias", "_model.decoder.decoder.2.bias"},
};

}  // namespace transcribe::silero_names
