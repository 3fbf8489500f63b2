#include "gguf_keys.h"

#include <cstring>
#include <iterator>
#include <string_view>

#include "core.h"
#include "model.h"

namespace transcribe {
namespace {

struct KeyName {
  Key key;
  const char* name;
};

constexpr KeyName kKeyNames[] = {
    // Shared by every family.
    {Key::GeneralArchitecture, "general.architecture"},
    {Key::GeneralLanguages, "general.languages"},
    {Key::GeneralVersion, "general.version"},
    {Key::Variant, "stt.variant"},
    {Key::CapabilityLangDetect, "stt.capability.lang_detect"},
    {Key::CapabilityStreaming, "stt.capability.streaming"},
    {Key::CapabilityTranslate, "stt.capability.translate"},
    {Key::CapabilityWordTimestamps, "stt.capability.word_timestamps"},
    {Key::CapabilitySpeakerDiarization, "stt.capability.speaker_diarization"},
    {Key::CapabilityVocabulary, "stt.capability.vocabulary"},
    {Key::CapabilityTranscriptPrefix, "stt.capability.transcript_prefix"},
    {Key::TranslationPairs, "stt.translation.pairs"},
    {Key::TranslationTargetLanguages, "stt.translation.target_languages"},
    // The tokenizer.
    {Key::TokenizerBlankTokenId, "tokenizer.ggml.blank_token_id"},
    {Key::TokenizerBosTokenId, "tokenizer.ggml.bos_token_id"},
    {Key::TokenizerChatTemplate, "tokenizer.chat_template"},
    {Key::TokenizerEosTokenId, "tokenizer.ggml.eos_token_id"},
    {Key::TokenizerMerges, "tokenizer.ggml.merges"},
    {Key::TokenizerModel, "tokenizer.ggml.model"},
    {Key::TokenizerPre, "tokenizer.ggml.pre"},
    {Key::TokenizerScores, "tokenizer.ggml.scores"},
    {Key::TokenizerTokenType, "tokenizer.ggml.token_type"},
    {Key::TokenizerTokens, "tokenizer.ggml.tokens"},
    {Key::TokenizerUnknownTokenId, "tokenizer.ggml.unknown_token_id"},
    // The log-mel front end.
    {Key::FrontendDither, "stt.frontend.dither"},
    {Key::FrontendFMax, "stt.frontend.f_max"},
    {Key::FrontendFMin, "stt.frontend.f_min"},
    {Key::FrontendGlobalLogMelMax, "stt.frontend.global_log_mel_max"},
    {Key::FrontendHopLength, "stt.frontend.hop_length"},
    {Key::FrontendLogClampMin, "stt.frontend.log_clamp_min"},
    {Key::FrontendNFft, "stt.frontend.n_fft"},
    {Key::FrontendNormalize, "stt.frontend.normalize"},
    {Key::FrontendNumMels, "stt.frontend.num_mels"},
    {Key::FrontendPadMode, "stt.frontend.pad_mode"},
    {Key::FrontendPreEmphasis, "stt.frontend.pre_emphasis"},
    {Key::FrontendSampleRate, "stt.frontend.sample_rate"},
    {Key::FrontendTopDb, "stt.frontend.top_db"},
    {Key::FrontendType, "stt.frontend.type"},
    {Key::FrontendWinLength, "stt.frontend.win_length"},
    {Key::FrontendWindow, "stt.frontend.window"},
    {Key::FrontendDeltaWinLength, "stt.frontend.delta_win_length"},
    {Key::FrontendStackFactor, "stt.frontend.stack_factor"},
    {Key::FrontendLogmelFloorDb, "stt.frontend.logmel_floor_db"},
    {Key::FrontendDeltas, "stt.frontend.deltas"},
    {Key::FrontendApplyCmvn, "stt.frontend.apply_cmvn"},
    {Key::VadFrameSamples, "stt.vad.frame_samples"},
    // Language identification.
    {Key::LangidLabelsAliases, "stt.langid.labels.aliases"},
    {Key::LangidLabelsCodes, "stt.langid.labels.codes"},
    {Key::LangidLabelsNames, "stt.langid.labels.names"},
    // parakeet.
    {Key::ParakeetEncoderAddBgSpkKernel, "stt.parakeet.encoder.add_bg_spk_kernel"},
    {Key::ParakeetEncoderAttChunkChunkChoices, "stt.parakeet.encoder.att_chunk_chunk_choices"},
    {Key::ParakeetEncoderAttChunkLeftChoices, "stt.parakeet.encoder.att_chunk_left_choices"},
    {Key::ParakeetEncoderAttChunkRightChoices, "stt.parakeet.encoder.att_chunk_right_choices"},
    {Key::ParakeetEncoderAttContextLeft, "stt.parakeet.encoder.att_context_left"},
    {Key::ParakeetEncoderAttContextRight, "stt.parakeet.encoder.att_context_right"},
    {Key::ParakeetEncoderAttContextSizeChoices, "stt.parakeet.encoder.att_context_size_choices"},
    {Key::ParakeetEncoderAttContextStyle, "stt.parakeet.encoder.att_context_style"},
    {Key::ParakeetEncoderConvContextLeft, "stt.parakeet.encoder.conv_context_left"},
    {Key::ParakeetEncoderConvContextRight, "stt.parakeet.encoder.conv_context_right"},
    {Key::ParakeetEncoderConvKernel, "stt.parakeet.encoder.conv_kernel"},
    {Key::ParakeetEncoderConvNormType, "stt.parakeet.encoder.conv_norm_type"},
    {Key::ParakeetEncoderDFf, "stt.parakeet.encoder.d_ff"},
    {Key::ParakeetEncoderDModel, "stt.parakeet.encoder.d_model"},
    {Key::ParakeetEncoderLengthMasking, "stt.parakeet.encoder.length_masking"},
    {Key::ParakeetEncoderNHeads, "stt.parakeet.encoder.n_heads"},
    {Key::ParakeetEncoderNLayers, "stt.parakeet.encoder.n_layers"},
    {Key::ParakeetEncoderPosEmbMaxLen, "stt.parakeet.encoder.pos_emb_max_len"},
    {Key::ParakeetEncoderSpkKernelLayers, "stt.parakeet.encoder.spk_kernel_layers"},
    {Key::ParakeetEncoderSpkKernelType, "stt.parakeet.encoder.spk_kernel_type"},
    {Key::ParakeetEncoderStreamingDropExtraPreEncoded, "stt.parakeet.encoder.streaming.drop_extra_pre_encoded"},
    {Key::ParakeetEncoderStreamingPreEncodeCacheSize, "stt.parakeet.encoder.streaming.pre_encode_cache_size"},
    {Key::ParakeetEncoderStreamingSamplingFramesFirst, "stt.parakeet.encoder.streaming.sampling_frames_first"},
    {Key::ParakeetEncoderSubsamplingChannels, "stt.parakeet.encoder.subsampling_channels"},
    {Key::ParakeetEncoderSubsamplingFactor, "stt.parakeet.encoder.subsampling_factor"},
    {Key::ParakeetEncoderUseBias, "stt.parakeet.encoder.use_bias"},
    {Key::ParakeetEncoderXscaling, "stt.parakeet.encoder.xscaling"},
    {Key::ParakeetHeadKind, "stt.parakeet.head_kind"},
    {Key::ParakeetJointActivation, "stt.parakeet.joint.activation"},
    {Key::ParakeetJointHidden, "stt.parakeet.joint.hidden"},
    {Key::ParakeetJointNumExtraOutputs, "stt.parakeet.joint.num_extra_outputs"},
    {Key::ParakeetPredictorHidden, "stt.parakeet.predictor.hidden"},
    {Key::ParakeetPredictorNLayers, "stt.parakeet.predictor.n_layers"},
    {Key::ParakeetPredictorVocab, "stt.parakeet.predictor.vocab"},
    {Key::ParakeetPromptActivation, "stt.parakeet.prompt.activation"},
    {Key::ParakeetPromptAutoId, "stt.parakeet.prompt.auto_id"},
    {Key::ParakeetPromptDictionaryIndices, "stt.parakeet.prompt.dictionary.indices"},
    {Key::ParakeetPromptDictionaryLocales, "stt.parakeet.prompt.dictionary.locales"},
    {Key::ParakeetPromptField, "stt.parakeet.prompt.field"},
    {Key::ParakeetPromptHidden, "stt.parakeet.prompt.hidden"},
    {Key::ParakeetPromptNumPrompts, "stt.parakeet.prompt.num_prompts"},
    {Key::ParakeetSegmenterMaxSegmentSeconds, "stt.parakeet.segmenter.max_segment_seconds"},
    {Key::ParakeetSegmenterMinPauseSeconds, "stt.parakeet.segmenter.min_pause_seconds"},
    {Key::ParakeetSegmenterMinSegmentSeconds, "stt.parakeet.segmenter.min_segment_seconds"},
    {Key::ParakeetSegmenterScanBlockSeconds, "stt.parakeet.segmenter.scan_block_seconds"},
    {Key::ParakeetTdtDurations, "stt.parakeet.tdt.durations"},
    {Key::ParakeetTdtMaxSymbols, "stt.parakeet.tdt.max_symbols"},
    {Key::ParakeetTdtSymbolBudget, "stt.parakeet.tdt.symbol_budget"},
    {Key::ParakeetVadActivation, "stt.parakeet.vad.activation"},
    {Key::ParakeetVadContextKernel, "stt.parakeet.vad.context_kernel"},
    {Key::ParakeetVadHidden, "stt.parakeet.vad.hidden"},
    {Key::ParakeetVadMinGapSeconds, "stt.parakeet.vad.min_gap_seconds"},
    {Key::ParakeetVadMinSpeechSeconds, "stt.parakeet.vad.min_speech_seconds"},
    {Key::ParakeetVadSpeechThreshold, "stt.parakeet.vad.speech_threshold"},
    // ecapa_tdnn.
    {Key::EcapaTdnnAspEps, "stt.ecapa_tdnn.asp_eps"},
    {Key::EcapaTdnnAttentionChannels, "stt.ecapa_tdnn.attention_channels"},
    {Key::EcapaTdnnChannels, "stt.ecapa_tdnn.channels"},
    {Key::EcapaTdnnClassifierHidden, "stt.ecapa_tdnn.classifier_hidden"},
    {Key::EcapaTdnnClassifierLeakySlope, "stt.ecapa_tdnn.classifier_leaky_slope"},
    {Key::EcapaTdnnDilations, "stt.ecapa_tdnn.dilations"},
    {Key::EcapaTdnnEmbeddingDim, "stt.ecapa_tdnn.embedding_dim"},
    {Key::EcapaTdnnKernelSizes, "stt.ecapa_tdnn.kernel_sizes"},
    {Key::EcapaTdnnRes2netScale, "stt.ecapa_tdnn.res2net_scale"},
    {Key::EcapaTdnnSeChannels, "stt.ecapa_tdnn.se_channels"},
    // silero_vad.
    {Key::WhisperEncoderNLayers, "stt.whisper.encoder.n_layers"},
    {Key::WhisperEncoderDModel, "stt.whisper.encoder.d_model"},
    {Key::WhisperEncoderNHeads, "stt.whisper.encoder.n_heads"},
    {Key::WhisperEncoderFfnDim, "stt.whisper.encoder.ffn_dim"},
    {Key::WhisperEncoderNumMelBins, "stt.whisper.encoder.num_mel_bins"},
    {Key::WhisperEncoderMaxSourcePositions, "stt.whisper.encoder.max_source_positions"},
    {Key::WhisperEncoderActivation, "stt.whisper.encoder.activation"},
    {Key::WhisperDecoderNLayers, "stt.whisper.decoder.n_layers"},
    {Key::WhisperDecoderDModel, "stt.whisper.decoder.d_model"},
    {Key::WhisperDecoderNHeads, "stt.whisper.decoder.n_heads"},
    {Key::WhisperDecoderFfnDim, "stt.whisper.decoder.ffn_dim"},
    {Key::WhisperDecoderMaxTargetPositions, "stt.whisper.decoder.max_target_positions"},
    {Key::WhisperDecoderVocabSize, "stt.whisper.decoder.vocab_size"},
    {Key::WhisperDecoderActivation, "stt.whisper.decoder.activation"},
    {Key::WhisperDecoderTieWordEmbeddings, "stt.whisper.decoder.tie_word_embeddings"},
    {Key::WhisperDecoderScaleEmbedding, "stt.whisper.decoder.scale_embedding"},
    {Key::WhisperDecoderStartTokenId, "stt.whisper.decoder_start_token_id"},
    {Key::WhisperNoTimestampsTokenId, "stt.whisper.no_timestamps_token_id"},
    {Key::WhisperSotTokenId, "stt.whisper.sot_token_id"},
    {Key::WhisperTranscribeTokenId, "stt.whisper.transcribe_token_id"},
    {Key::WhisperTranslateTokenId, "stt.whisper.translate_token_id"},
    {Key::WhisperPrevSotTokenId, "stt.whisper.prev_sot_token_id"},
    {Key::WhisperSuppressTokens, "stt.whisper.suppress_tokens"},
    {Key::WhisperBeginSuppressTokens, "stt.whisper.begin_suppress_tokens"},
    {Key::FrontendCenter, "stt.frontend.center"},
    {Key::FrontendMelNorm, "stt.frontend.mel_norm"},
    {Key::FrontendChunkLength, "stt.frontend.chunk_length"},
    {Key::FrontendNSamples, "stt.frontend.n_samples"},
    {Key::FrontendNbMaxFrames, "stt.frontend.nb_max_frames"},
    {Key::CapabilityTimestamps, "stt.capability.timestamps"},
    {Key::SileroVadContextSamples, "stt.silero_vad.context_samples"},
    {Key::SileroVadEncoderChannels, "stt.silero_vad.encoder_channels"},
    {Key::SileroVadEncoderStrides, "stt.silero_vad.encoder_strides"},
    {Key::SileroVadLstmHidden, "stt.silero_vad.lstm_hidden"},
    {Key::SileroVadReflectPad, "stt.silero_vad.reflect_pad"},
    {Key::MoonshineEncoderNLayers, "stt.moonshine.encoder.n_layers"},
    {Key::MoonshineEncoderDModel, "stt.moonshine.encoder.d_model"},
    {Key::MoonshineEncoderNHeads, "stt.moonshine.encoder.n_heads"},
    {Key::MoonshineEncoderNKvHeads, "stt.moonshine.encoder.n_kv_heads"},
    {Key::MoonshineEncoderFfnDim, "stt.moonshine.encoder.ffn_dim"},
    {Key::MoonshineEncoderActivation, "stt.moonshine.encoder.activation"},
    {Key::MoonshineDecoderNLayers, "stt.moonshine.decoder.n_layers"},
    {Key::MoonshineDecoderDModel, "stt.moonshine.decoder.d_model"},
    {Key::MoonshineDecoderNHeads, "stt.moonshine.decoder.n_heads"},
    {Key::MoonshineDecoderNKvHeads, "stt.moonshine.decoder.n_kv_heads"},
    {Key::MoonshineDecoderFfnDim, "stt.moonshine.decoder.ffn_dim"},
    {Key::MoonshineDecoderMaxPositionEmbeddings, "stt.moonshine.decoder.max_position_embeddings"},
    {Key::MoonshineDecoderVocabSize, "stt.moonshine.decoder.vocab_size"},
    {Key::MoonshineDecoderActivation, "stt.moonshine.decoder.activation"},
    {Key::MoonshineDecoderTieWordEmbeddings, "stt.moonshine.decoder.tie_word_embeddings"},
    {Key::MoonshineBosTokenId, "stt.moonshine.bos_token_id"},
    {Key::MoonshineEosTokenId, "stt.moonshine.eos_token_id"},
    {Key::MoonshinePadTokenId, "stt.moonshine.pad_token_id"},
    {Key::MoonshineDecoderStartTokenId, "stt.moonshine.decoder_start_token_id"},
    {Key::MoonshinePartialRotaryFactor, "stt.moonshine.partial_rotary_factor"},
    {Key::MoonshineRopeTheta, "stt.moonshine.rope_theta"},
    {Key::MoonshineAttentionBias, "stt.moonshine.attention_bias"},
    {Key::MoonshinePadHeadDimToMultipleOf, "stt.moonshine.pad_head_dim_to_multiple_of"},
    {Key::MoonshineConvStemChannels, "stt.moonshine.conv_stem.channels"},
    {Key::MoonshineConvStemKernelSizes, "stt.moonshine.conv_stem.kernel_sizes"},
    {Key::MoonshineConvStemStrides, "stt.moonshine.conv_stem.strides"},
    {Key::MoonshineConvStemGroupnormNumGroups, "stt.moonshine.conv_stem.groupnorm_num_groups"},
    {Key::MoonshineConvStemGroupnormEps, "stt.moonshine.conv_stem.groupnorm_eps"},
    {Key::GigaamHeadKind, "stt.gigaam.head_kind"},
    {Key::GigaamEncoderNLayers, "stt.gigaam.encoder.n_layers"},
    {Key::GigaamEncoderDModel, "stt.gigaam.encoder.d_model"},
    {Key::GigaamEncoderNHeads, "stt.gigaam.encoder.n_heads"},
    {Key::GigaamEncoderDFf, "stt.gigaam.encoder.d_ff"},
    {Key::GigaamEncoderConvKernel, "stt.gigaam.encoder.conv_kernel"},
    {Key::GigaamEncoderSubsamplingFactor, "stt.gigaam.encoder.subsampling_factor"},
    {Key::GigaamEncoderSubsKernelSize, "stt.gigaam.encoder.subs_kernel_size"},
    {Key::GigaamEncoderPosEmbMaxLen, "stt.gigaam.encoder.pos_emb_max_len"},
    {Key::GigaamEncoderFeatIn, "stt.gigaam.encoder.feat_in"},
    {Key::GigaamEncoderSelfAttentionModel, "stt.gigaam.encoder.self_attention_model"},
    {Key::GigaamEncoderConvNormType, "stt.gigaam.encoder.conv_norm_type"},
    {Key::GigaamPredictorHidden, "stt.gigaam.predictor.hidden"},
    {Key::GigaamPredictorNLayers, "stt.gigaam.predictor.n_layers"},
    {Key::GigaamPredictorVocab, "stt.gigaam.predictor.vocab"},
    {Key::GigaamJointHidden, "stt.gigaam.joint.hidden"},
    {Key::GigaamJointNumClasses, "stt.gigaam.joint.num_classes"},
    {Key::GigaamJointActivation, "stt.gigaam.joint.activation"},
    {Key::GigaamHeadFeatIn, "stt.gigaam.head.feat_in"},
    {Key::GigaamHeadNumClasses, "stt.gigaam.head.num_classes"},
    {Key::FrontendLogClampMax, "stt.frontend.log_clamp_max"},
    {Key::SensevoiceEncoderNBlocks, "stt.sensevoice.encoder.n_blocks"},
    {Key::SensevoiceEncoderTpBlocks, "stt.sensevoice.encoder.tp_blocks"},
    {Key::SensevoiceEncoderDModel, "stt.sensevoice.encoder.d_model"},
    {Key::SensevoiceEncoderDInput, "stt.sensevoice.encoder.d_input"},
    {Key::SensevoiceEncoderNHeads, "stt.sensevoice.encoder.n_heads"},
    {Key::SensevoiceEncoderDFf, "stt.sensevoice.encoder.d_ff"},
    {Key::SensevoiceEncoderKernelSize, "stt.sensevoice.encoder.kernel_size"},
    {Key::SensevoiceEncoderSanmShift, "stt.sensevoice.encoder.sanm_shift"},
    {Key::SensevoiceEncoderAttentionType, "stt.sensevoice.encoder.attention_type"},
    {Key::SensevoiceEncoderNormalizeBefore, "stt.sensevoice.encoder.normalize_before"},
    {Key::SensevoiceSpecialLangAuto, "stt.sensevoice.special.lang_auto"},
    {Key::SensevoiceSpecialLangZh, "stt.sensevoice.special.lang_zh"},
    {Key::SensevoiceSpecialLangEn, "stt.sensevoice.special.lang_en"},
    {Key::SensevoiceSpecialLangYue, "stt.sensevoice.special.lang_yue"},
    {Key::SensevoiceSpecialLangJa, "stt.sensevoice.special.lang_ja"},
    {Key::SensevoiceSpecialLangKo, "stt.sensevoice.special.lang_ko"},
    {Key::SensevoiceSpecialLangNospeech, "stt.sensevoice.special.lang_nospeech"},
    {Key::SensevoiceSpecialWithitn, "stt.sensevoice.special.withitn"},
    {Key::SensevoiceSpecialWoitn, "stt.sensevoice.special.woitn"},
    {Key::FrontendFbankStyle, "stt.frontend.fbank_style"},
    {Key::FrontendUpscaleSamples, "stt.frontend.upscale_samples"},
    {Key::FrontendSnipEdges, "stt.frontend.snip_edges"},
    {Key::FrontendLfrM, "stt.frontend.lfr_m"},
    {Key::FrontendLfrN, "stt.frontend.lfr_n"},
    {Key::MedasrEncoderNLayers, "stt.medasr.encoder.n_layers"},
    {Key::MedasrEncoderHidden, "stt.medasr.encoder.hidden"},
    {Key::MedasrEncoderNHeads, "stt.medasr.encoder.n_heads"},
    {Key::MedasrEncoderNKvHeads, "stt.medasr.encoder.n_kv_heads"},
    {Key::MedasrEncoderHeadDim, "stt.medasr.encoder.head_dim"},
    {Key::MedasrEncoderIntermediate, "stt.medasr.encoder.intermediate"},
    {Key::MedasrEncoderHiddenAct, "stt.medasr.encoder.hidden_act"},
    {Key::MedasrEncoderConvKernel, "stt.medasr.encoder.conv_kernel"},
    {Key::MedasrEncoderConvResidualW0, "stt.medasr.encoder.conv_residual_w0"},
    {Key::MedasrEncoderConvResidualW1, "stt.medasr.encoder.conv_residual_w1"},
    {Key::MedasrEncoderFfResidualW0, "stt.medasr.encoder.ff_residual_w0"},
    {Key::MedasrEncoderFfResidualW1, "stt.medasr.encoder.ff_residual_w1"},
    {Key::MedasrEncoderLayerNormEps, "stt.medasr.encoder.layer_norm_eps"},
    {Key::MedasrEncoderMaxPosEmb, "stt.medasr.encoder.max_pos_emb"},
    {Key::MedasrEncoderBatchNormMomentum, "stt.medasr.encoder.batch_norm_momentum"},
    {Key::MedasrEncoderRopeTheta, "stt.medasr.encoder.rope_theta"},
    {Key::MedasrEncoderRopeType, "stt.medasr.encoder.rope_type"},
    {Key::MedasrEncoderNumMelBins, "stt.medasr.encoder.num_mel_bins"},
    {Key::MedasrEncoderSubKernel, "stt.medasr.encoder.sub_kernel"},
    {Key::MedasrEncoderSubStride, "stt.medasr.encoder.sub_stride"},
    {Key::MedasrEncoderSubChannels, "stt.medasr.encoder.sub_channels"},
    {Key::MedasrEncoderSubNLayers, "stt.medasr.encoder.sub_n_layers"},
    {Key::MedasrCtcVocabSize, "stt.medasr.ctc.vocab_size"},
    {Key::MedasrCtcBlankId, "stt.medasr.ctc.blank_id"},
    {Key::FrontendMelLowerHz, "stt.frontend.mel_lower_hz"},
    {Key::FrontendMelUpperHz, "stt.frontend.mel_upper_hz"},
    {Key::MoonshineStreamingEncoderNLayers, "stt.moonshine_streaming.encoder.n_layers"},
    {Key::MoonshineStreamingEncoderDModel, "stt.moonshine_streaming.encoder.d_model"},
    {Key::MoonshineStreamingEncoderNHeads, "stt.moonshine_streaming.encoder.n_heads"},
    {Key::MoonshineStreamingEncoderNKvHeads, "stt.moonshine_streaming.encoder.n_kv_heads"},
    {Key::MoonshineStreamingEncoderHeadDim, "stt.moonshine_streaming.encoder.head_dim"},
    {Key::MoonshineStreamingEncoderFfnDim, "stt.moonshine_streaming.encoder.ffn_dim"},
    {Key::MoonshineStreamingEncoderActivation, "stt.moonshine_streaming.encoder.activation"},
    {Key::MoonshineStreamingEncoderFrameMs, "stt.moonshine_streaming.encoder.frame_ms"},
    {Key::MoonshineStreamingEncoderFrameLen, "stt.moonshine_streaming.encoder.frame_len"},
    {Key::MoonshineStreamingEncoderSlidingWindows, "stt.moonshine_streaming.encoder.sliding_windows"},
    {Key::MoonshineStreamingDecoderNLayers, "stt.moonshine_streaming.decoder.n_layers"},
    {Key::MoonshineStreamingDecoderDModel, "stt.moonshine_streaming.decoder.d_model"},
    {Key::MoonshineStreamingDecoderNHeads, "stt.moonshine_streaming.decoder.n_heads"},
    {Key::MoonshineStreamingDecoderNKvHeads, "stt.moonshine_streaming.decoder.n_kv_heads"},
    {Key::MoonshineStreamingDecoderHeadDim, "stt.moonshine_streaming.decoder.head_dim"},
    {Key::MoonshineStreamingDecoderFfnDim, "stt.moonshine_streaming.decoder.ffn_dim"},
    {Key::MoonshineStreamingDecoderActivation, "stt.moonshine_streaming.decoder.activation"},
    {Key::MoonshineStreamingDecoderVocabSize, "stt.moonshine_streaming.decoder.vocab_size"},
    {Key::MoonshineStreamingDecoderMaxPositionEmbeddings, "stt.moonshine_streaming.decoder.max_position_embeddings"},
    {Key::MoonshineStreamingDecoderTieWordEmbeddings, "stt.moonshine_streaming.decoder.tie_word_embeddings"},
    {Key::MoonshineStreamingBosTokenId, "stt.moonshine_streaming.bos_token_id"},
    {Key::MoonshineStreamingEosTokenId, "stt.moonshine_streaming.eos_token_id"},
    {Key::MoonshineStreamingPadTokenId, "stt.moonshine_streaming.pad_token_id"},
    {Key::MoonshineStreamingDecoderStartTokenId, "stt.moonshine_streaming.decoder_start_token_id"},
    {Key::MoonshineStreamingPartialRotaryFactor, "stt.moonshine_streaming.partial_rotary_factor"},
    {Key::MoonshineStreamingRopeTheta, "stt.moonshine_streaming.rope_theta"},
    {Key::MoonshineStreamingAttentionBias, "stt.moonshine_streaming.attention_bias"},
    {Key::MoonshineStreamingPadHeadDimToMultipleOf, "stt.moonshine_streaming.pad_head_dim_to_multiple_of"},
    {Key::MoonshineStreamingCmvnEps, "stt.moonshine_streaming.cmvn_eps"},
    {Key::MoonshineStreamingEncoderHiddenSize, "stt.moonshine_streaming.encoder_hidden_size"},
    {Key::MoonshineStreamingAdapterHasProj, "stt.moonshine_streaming.adapter_has_proj"},
    // sortformer.
    {Key::SortformerMaxSpeakers, "stt.sortformer.max_speakers"},
    {Key::SortformerFrameHop, "stt.sortformer.frame_hop"},
    {Key::SortformerEncoderNLayers, "stt.sortformer.encoder.n_layers"},
    {Key::SortformerEncoderDModel, "stt.sortformer.encoder.d_model"},
    {Key::SortformerEncoderNHeads, "stt.sortformer.encoder.n_heads"},
    {Key::SortformerEncoderDFf, "stt.sortformer.encoder.d_ff"},
    {Key::SortformerEncoderConvKernel, "stt.sortformer.encoder.conv_kernel"},
    {Key::SortformerEncoderSubsamplingFactor, "stt.sortformer.encoder.subsampling_factor"},
    {Key::SortformerEncoderSubsamplingChannels, "stt.sortformer.encoder.subsampling_channels"},
    {Key::SortformerEncoderFeatIn, "stt.sortformer.encoder.feat_in"},
    {Key::SortformerEncoderPosEmbMaxLen, "stt.sortformer.encoder.pos_emb_max_len"},
    {Key::SortformerEncoderConvNormType, "stt.sortformer.encoder.conv_norm_type"},
    {Key::SortformerTransformerNLayers, "stt.sortformer.transformer.n_layers"},
    {Key::SortformerTransformerDModel, "stt.sortformer.transformer.d_model"},
    {Key::SortformerTransformerNHeads, "stt.sortformer.transformer.n_heads"},
    {Key::SortformerTransformerDFf, "stt.sortformer.transformer.d_ff"},
    {Key::SortformerTransformerActivation, "stt.sortformer.transformer.activation"},
    {Key::SortformerTransformerPreLn, "stt.sortformer.transformer.pre_ln"},
    {Key::SortformerStreamChunkLen, "stt.sortformer.stream.chunk_len"},
    {Key::SortformerStreamSpkcacheLen, "stt.sortformer.stream.spkcache_len"},
    {Key::SortformerStreamFifoLen, "stt.sortformer.stream.fifo_len"},
    {Key::SortformerStreamSpkcacheUpdatePeriod, "stt.sortformer.stream.spkcache_update_period"},
    {Key::ParakeetDiarizerEmbedded, "stt.parakeet.diarizer.embedded"},
    {Key::ParakeetDiarizerTensorPrefix, "stt.parakeet.diarizer.tensor_prefix"},
    // canary.
    {Key::CanaryEncoderNLayers, "stt.canary.encoder.n_layers"},
    {Key::CanaryEncoderDModel, "stt.canary.encoder.d_model"},
    {Key::CanaryEncoderNHeads, "stt.canary.encoder.n_heads"},
    {Key::CanaryEncoderDFf, "stt.canary.encoder.d_ff"},
    {Key::CanaryEncoderConvKernel, "stt.canary.encoder.conv_kernel"},
    {Key::CanaryEncoderSubsamplingFactor, "stt.canary.encoder.subsampling_factor"},
    {Key::CanaryEncoderSubsamplingChannels, "stt.canary.encoder.subsampling_channels"},
    {Key::CanaryEncoderPosEmbMaxLen, "stt.canary.encoder.pos_emb_max_len"},
    {Key::CanaryEncoderUseBias, "stt.canary.encoder.use_bias"},
    {Key::CanaryDecoderNLayers, "stt.canary.decoder.n_layers"},
    {Key::CanaryDecoderDModel, "stt.canary.decoder.d_model"},
    {Key::CanaryDecoderNHeads, "stt.canary.decoder.n_heads"},
    {Key::CanaryDecoderDFf, "stt.canary.decoder.d_ff"},
    {Key::CanaryDecoderMaxPosition, "stt.canary.decoder.max_position"},
    {Key::CanaryDecoderVocabSize, "stt.canary.decoder.vocab_size"},
    {Key::CanaryDecoderActivation, "stt.canary.decoder.activation"},
    {Key::CanaryDecoderPreLn, "stt.canary.decoder.pre_ln"},
    {Key::CanaryDecoderLearnPositionalEncodings, "stt.canary.decoder.learn_positional_encodings"},
    {Key::CanaryDecoderEncoderDecoderProj, "stt.canary.decoder.encoder_decoder_proj"},
    {Key::CanaryTokenizerPromptFormat, "stt.canary.tokenizer.prompt_format"},
    {Key::CanaryTokenizerSingleSp, "stt.canary.tokenizer.single_sp"},
    {Key::CanaryTokenizerLangCodes, "stt.canary.tokenizer.lang_codes"},
    {Key::CanaryTokenizerLangOffsets, "stt.canary.tokenizer.lang_offsets"},
    {Key::CanaryTokenizerLangSizes, "stt.canary.tokenizer.lang_sizes"},
    {Key::CanarySpecialStartoftranscriptId, "stt.canary.special.startoftranscript_id"},
    {Key::CanarySpecialEndoftextId, "stt.canary.special.endoftext_id"},
    {Key::CanarySpecialPadId, "stt.canary.special.pad_id"},
    {Key::CanarySpecialStartofcontextId, "stt.canary.special.startofcontext_id"},
    {Key::CanarySpecialNospeechId, "stt.canary.special.nospeech_id"},
    {Key::CanarySpecialPncId, "stt.canary.special.pnc_id"},
    {Key::CanarySpecialNopncId, "stt.canary.special.nopnc_id"},
    {Key::CanarySpecialItnId, "stt.canary.special.itn_id"},
    {Key::CanarySpecialNoitnId, "stt.canary.special.noitn_id"},
    {Key::CanarySpecialTimestampId, "stt.canary.special.timestamp_id"},
    {Key::CanarySpecialNotimestampId, "stt.canary.special.notimestamp_id"},
    {Key::CanarySpecialDiarizeId, "stt.canary.special.diarize_id"},
    {Key::CanarySpecialNodiarizeId, "stt.canary.special.nodiarize_id"},
    {Key::CanarySpecialSpkchangeId, "stt.canary.special.spkchange_id"},
    {Key::CanarySpecialAudioseparatorId, "stt.canary.special.audioseparator_id"},
    {Key::CanarySpecialTranscribeId, "stt.canary.special.transcribe_id"},
    {Key::CanarySpecialTranslateId, "stt.canary.special.translate_id"},
    // canary_qwen.
    {Key::CanaryQwenEncoderNLayers, "stt.canary_qwen.encoder.n_layers"},
    {Key::CanaryQwenEncoderDModel, "stt.canary_qwen.encoder.d_model"},
    {Key::CanaryQwenEncoderNHeads, "stt.canary_qwen.encoder.n_heads"},
    {Key::CanaryQwenEncoderDFf, "stt.canary_qwen.encoder.d_ff"},
    {Key::CanaryQwenEncoderConvKernel, "stt.canary_qwen.encoder.conv_kernel"},
    {Key::CanaryQwenEncoderSubsamplingFactor, "stt.canary_qwen.encoder.subsampling_factor"},
    {Key::CanaryQwenEncoderSubsamplingChannels, "stt.canary_qwen.encoder.subsampling_channels"},
    {Key::CanaryQwenEncoderPosEmbMaxLen, "stt.canary_qwen.encoder.pos_emb_max_len"},
    {Key::CanaryQwenPerceptionOutputDim, "stt.canary_qwen.perception.output_dim"},
    {Key::CanaryQwenPerceptionAudioLocatorId, "stt.canary_qwen.perception.audio_locator_id"},
    {Key::CanaryQwenDecoderNLayers, "stt.canary_qwen.decoder.n_layers"},
    {Key::CanaryQwenDecoderHiddenSize, "stt.canary_qwen.decoder.hidden_size"},
    {Key::CanaryQwenDecoderIntermediateSize, "stt.canary_qwen.decoder.intermediate_size"},
    {Key::CanaryQwenDecoderNHeads, "stt.canary_qwen.decoder.n_heads"},
    {Key::CanaryQwenDecoderNKvHeads, "stt.canary_qwen.decoder.n_kv_heads"},
    {Key::CanaryQwenDecoderHeadDim, "stt.canary_qwen.decoder.head_dim"},
    {Key::CanaryQwenDecoderMaxPositionEmbeddings, "stt.canary_qwen.decoder.max_position_embeddings"},
    {Key::CanaryQwenDecoderVocabSize, "stt.canary_qwen.decoder.vocab_size"},
    {Key::CanaryQwenDecoderRmsNormEps, "stt.canary_qwen.decoder.rms_norm_eps"},
    {Key::CanaryQwenDecoderRopeTheta, "stt.canary_qwen.decoder.rope_theta"},
    {Key::CanaryQwenDecoderTieWordEmbeddings, "stt.canary_qwen.decoder.tie_word_embeddings"},
    // cohere.
    {Key::CohereEncoderNLayers, "stt.cohere.encoder.n_layers"},
    {Key::CohereEncoderDModel, "stt.cohere.encoder.d_model"},
    {Key::CohereEncoderNHeads, "stt.cohere.encoder.n_heads"},
    {Key::CohereEncoderDFf, "stt.cohere.encoder.d_ff"},
    {Key::CohereEncoderConvKernel, "stt.cohere.encoder.conv_kernel"},
    {Key::CohereEncoderSubsamplingFactor, "stt.cohere.encoder.subsampling_factor"},
    {Key::CohereEncoderSubsamplingChannels, "stt.cohere.encoder.subsampling_channels"},
    {Key::CohereEncoderPosEmbMaxLen, "stt.cohere.encoder.pos_emb_max_len"},
    {Key::CohereEncoderUseBias, "stt.cohere.encoder.use_bias"},
    {Key::CohereDecoderNLayers, "stt.cohere.decoder.n_layers"},
    {Key::CohereDecoderHiddenSize, "stt.cohere.decoder.hidden_size"},
    {Key::CohereDecoderNHeads, "stt.cohere.decoder.n_heads"},
    {Key::CohereDecoderInnerSize, "stt.cohere.decoder.inner_size"},
    {Key::CohereDecoderMaxSeqLen, "stt.cohere.decoder.max_seq_len"},
    {Key::CohereDecoderActivation, "stt.cohere.decoder.activation"},
    {Key::CohereDecoderStartTokenId, "stt.cohere.decoder_start_token_id"},
    {Key::CohereHeadLogSoftmax, "stt.cohere.head.log_softmax"},
    {Key::CohereHeadTiedWeights, "stt.cohere.head.tied_weights"},
    // granite.
    {Key::GraniteEncoderNLayers, "stt.granite.encoder.n_layers"},
    {Key::GraniteEncoderHidden, "stt.granite.encoder.hidden"},
    {Key::GraniteEncoderNHeads, "stt.granite.encoder.n_heads"},
    {Key::GraniteEncoderHeadDim, "stt.granite.encoder.head_dim"},
    {Key::GraniteEncoderInputDim, "stt.granite.encoder.input_dim"},
    {Key::GraniteEncoderOutputDim, "stt.granite.encoder.output_dim"},
    {Key::GraniteEncoderFeedforwardMult, "stt.granite.encoder.feedforward_mult"},
    {Key::GraniteEncoderConvKernelSize, "stt.granite.encoder.conv_kernel_size"},
    {Key::GraniteEncoderConvExpansion, "stt.granite.encoder.conv_expansion"},
    {Key::GraniteEncoderMaxPosEmb, "stt.granite.encoder.max_pos_emb"},
    {Key::GraniteEncoderContextSize, "stt.granite.encoder.context_size"},
    {Key::GraniteEncoderCatHiddenLayers, "stt.granite.encoder.cat_hidden_layers"},
    {Key::GraniteProjectorNLayers, "stt.granite.projector.n_layers"},
    {Key::GraniteProjectorHidden, "stt.granite.projector.hidden"},
    {Key::GraniteProjectorIntermediate, "stt.granite.projector.intermediate"},
    {Key::GraniteProjectorNHeads, "stt.granite.projector.n_heads"},
    {Key::GraniteProjectorEncoderHiddenSize, "stt.granite.projector.encoder_hidden_size"},
    {Key::GraniteProjectorCrossAttnFrequency, "stt.granite.projector.cross_attn_frequency"},
    {Key::GraniteProjectorHiddenAct, "stt.granite.projector.hidden_act"},
    {Key::GraniteProjectorLayerNormEps, "stt.granite.projector.layer_norm_eps"},
    {Key::GraniteProjectorMaxPosEmb, "stt.granite.projector.max_pos_emb"},
    {Key::GraniteProjectorPositionEmbeddingType, "stt.granite.projector.position_embedding_type"},
    {Key::GraniteDecoderNLayers, "stt.granite.decoder.n_layers"},
    {Key::GraniteDecoderHiddenSize, "stt.granite.decoder.hidden_size"},
    {Key::GraniteDecoderIntermediateSize, "stt.granite.decoder.intermediate_size"},
    {Key::GraniteDecoderNHeads, "stt.granite.decoder.n_heads"},
    {Key::GraniteDecoderNKvHeads, "stt.granite.decoder.n_kv_heads"},
    {Key::GraniteDecoderHeadDim, "stt.granite.decoder.head_dim"},
    {Key::GraniteDecoderHiddenAct, "stt.granite.decoder.hidden_act"},
    {Key::GraniteDecoderRmsNormEps, "stt.granite.decoder.rms_norm_eps"},
    {Key::GraniteDecoderRopeTheta, "stt.granite.decoder.rope_theta"},
    {Key::GraniteDecoderMaxPositionEmbeddings, "stt.granite.decoder.max_position_embeddings"},
    {Key::GraniteDecoderTieWordEmbeddings, "stt.granite.decoder.tie_word_embeddings"},
    {Key::GraniteDecoderVocabSize, "stt.granite.decoder.vocab_size"},
    {Key::GraniteDecoderEmbeddingMultiplier, "stt.granite.decoder.embedding_multiplier"},
    {Key::GraniteDecoderLogitsScaling, "stt.granite.decoder.logits_scaling"},
    {Key::GraniteDecoderAttentionMultiplier, "stt.granite.decoder.attention_multiplier"},
    {Key::GraniteDecoderResidualMultiplier, "stt.granite.decoder.residual_multiplier"},
    {Key::GraniteAudioTokenId, "stt.granite.audio_token_id"},
    {Key::GraniteDownsampleRate, "stt.granite.downsample_rate"},
    {Key::GraniteWindowSize, "stt.granite.window_size"},
    // granite_nar.
    {Key::GraniteNarEncoderNLayers, "stt.granite_nar.encoder.n_layers"},
    {Key::GraniteNarEncoderHidden, "stt.granite_nar.encoder.hidden"},
    {Key::GraniteNarEncoderNHeads, "stt.granite_nar.encoder.n_heads"},
    {Key::GraniteNarEncoderHeadDim, "stt.granite_nar.encoder.head_dim"},
    {Key::GraniteNarEncoderInputDim, "stt.granite_nar.encoder.input_dim"},
    {Key::GraniteNarEncoderOutputDim, "stt.granite_nar.encoder.output_dim"},
    {Key::GraniteNarEncoderBpeOutputDim, "stt.granite_nar.encoder.bpe_output_dim"},
    {Key::GraniteNarEncoderBpePoolWindow, "stt.granite_nar.encoder.bpe_pool_window"},
    {Key::GraniteNarEncoderBpeBlankId, "stt.granite_nar.encoder.bpe_blank_id"},
    {Key::GraniteNarEncoderSelfCondLayer, "stt.granite_nar.encoder.self_cond_layer"},
    {Key::GraniteNarEncoderFeedforwardMult, "stt.granite_nar.encoder.feedforward_mult"},
    {Key::GraniteNarEncoderConvKernelSize, "stt.granite_nar.encoder.conv_kernel_size"},
    {Key::GraniteNarEncoderConvExpansion, "stt.granite_nar.encoder.conv_expansion"},
    {Key::GraniteNarEncoderMaxPosEmb, "stt.granite_nar.encoder.max_pos_emb"},
    {Key::GraniteNarEncoderContextSize, "stt.granite_nar.encoder.context_size"},
    {Key::GraniteNarEncoderLayerIndices, "stt.granite_nar.encoder.layer_indices"},
    {Key::GraniteNarProjectorNLayers, "stt.granite_nar.projector.n_layers"},
    {Key::GraniteNarProjectorHidden, "stt.granite_nar.projector.hidden"},
    {Key::GraniteNarProjectorMlpRatio, "stt.granite_nar.projector.mlp_ratio"},
    {Key::GraniteNarProjectorNHeads, "stt.granite_nar.projector.n_heads"},
    {Key::GraniteNarProjectorEncoderDim, "stt.granite_nar.projector.encoder_dim"},
    {Key::GraniteNarProjectorNumEncoderLayers, "stt.granite_nar.projector.num_encoder_layers"},
    {Key::GraniteNarProjectorBlockSize, "stt.granite_nar.projector.block_size"},
    {Key::GraniteNarProjectorDownsampleRate, "stt.granite_nar.projector.downsample_rate"},
    {Key::GraniteNarProjectorLlmDim, "stt.granite_nar.projector.llm_dim"},
    {Key::GraniteNarProjectorLayernormEps, "stt.granite_nar.projector.layernorm_eps"},
    {Key::GraniteNarProjectorAttnBias, "stt.granite_nar.projector.attn_bias"},
    {Key::GraniteNarProjectorMlpBias, "stt.granite_nar.projector.mlp_bias"},
    {Key::GraniteNarScaleProjectedEmbeddings, "stt.granite_nar.scale_projected_embeddings"},
    {Key::GraniteNarTextNLayers, "stt.granite_nar.text.n_layers"},
    {Key::GraniteNarTextHidden, "stt.granite_nar.text.hidden"},
    {Key::GraniteNarTextIntermediate, "stt.granite_nar.text.intermediate"},
    {Key::GraniteNarTextNHeads, "stt.granite_nar.text.n_heads"},
    {Key::GraniteNarTextNKvHeads, "stt.granite_nar.text.n_kv_heads"},
    {Key::GraniteNarTextHeadDim, "stt.granite_nar.text.head_dim"},
    {Key::GraniteNarTextHiddenAct, "stt.granite_nar.text.hidden_act"},
    {Key::GraniteNarTextRmsNormEps, "stt.granite_nar.text.rms_norm_eps"},
    {Key::GraniteNarTextRopeTheta, "stt.granite_nar.text.rope_theta"},
    {Key::GraniteNarTextMaxPositionEmbeddings, "stt.granite_nar.text.max_position_embeddings"},
    {Key::GraniteNarTextTieWordEmbeddings, "stt.granite_nar.text.tie_word_embeddings"},
    {Key::GraniteNarTextVocabSize, "stt.granite_nar.text.vocab_size"},
    {Key::GraniteNarTextEmbeddingMultiplier, "stt.granite_nar.text.embedding_multiplier"},
    {Key::GraniteNarTextLogitsScaling, "stt.granite_nar.text.logits_scaling"},
    {Key::GraniteNarTextAttentionMultiplier, "stt.granite_nar.text.attention_multiplier"},
    {Key::GraniteNarTextResidualMultiplier, "stt.granite_nar.text.residual_multiplier"},
    {Key::GraniteNarTextBosId, "stt.granite_nar.text.bos_id"},
    {Key::GraniteNarTextEosId, "stt.granite_nar.text.eos_id"},
    {Key::GraniteNarTextPadId, "stt.granite_nar.text.pad_id"},
    {Key::GraniteNarCtcChars, "stt.granite_nar.ctc_chars"},
    // granite5_ctc.
    {Key::Granite5CtcEncoderNLayers, "stt.granite5_ctc.encoder.n_layers"},
    {Key::Granite5CtcEncoderHidden, "stt.granite5_ctc.encoder.hidden"},
    {Key::Granite5CtcEncoderNHeads, "stt.granite5_ctc.encoder.n_heads"},
    {Key::Granite5CtcEncoderHeadDim, "stt.granite5_ctc.encoder.head_dim"},
    {Key::Granite5CtcEncoderIntermediate, "stt.granite5_ctc.encoder.intermediate"},
    {Key::Granite5CtcEncoderInputDim, "stt.granite5_ctc.encoder.input_dim"},
    {Key::Granite5CtcEncoderOutputDim, "stt.granite5_ctc.encoder.output_dim"},
    {Key::Granite5CtcEncoderConvKernelSize, "stt.granite5_ctc.encoder.conv_kernel_size"},
    {Key::Granite5CtcEncoderConvExpansion, "stt.granite5_ctc.encoder.conv_expansion"},
    {Key::Granite5CtcEncoderContextSize, "stt.granite5_ctc.encoder.context_size"},
    {Key::Granite5CtcEncoderMaxPosEmb, "stt.granite5_ctc.encoder.max_pos_emb"},
    {Key::Granite5CtcEncoderSelfCondLayer, "stt.granite5_ctc.encoder.self_cond_layer"},
    {Key::Granite5CtcEncoderSubsampleLayers, "stt.granite5_ctc.encoder.subsample_layers"},
    {Key::Granite5CtcBlankId, "stt.granite5_ctc.blank_id"},
    // voxtral.
    {Key::VoxtralEncoderNLayers, "stt.voxtral.encoder.n_layers"},
    {Key::VoxtralEncoderDModel, "stt.voxtral.encoder.d_model"},
    {Key::VoxtralEncoderNHeads, "stt.voxtral.encoder.n_heads"},
    {Key::VoxtralEncoderHeadDim, "stt.voxtral.encoder.head_dim"},
    {Key::VoxtralEncoderFfnDim, "stt.voxtral.encoder.ffn_dim"},
    {Key::VoxtralEncoderNumMelBins, "stt.voxtral.encoder.num_mel_bins"},
    {Key::VoxtralEncoderMaxSourcePositions, "stt.voxtral.encoder.max_source_positions"},
    {Key::VoxtralEncoderActivation, "stt.voxtral.encoder.activation"},
    {Key::VoxtralProjectorDownsampleFactor, "stt.voxtral.projector.downsample_factor"},
    {Key::VoxtralProjectorInputDim, "stt.voxtral.projector.input_dim"},
    {Key::VoxtralProjectorHiddenAct, "stt.voxtral.projector.hidden_act"},
    {Key::VoxtralDecoderNLayers, "stt.voxtral.decoder.n_layers"},
    {Key::VoxtralDecoderHiddenSize, "stt.voxtral.decoder.hidden_size"},
    {Key::VoxtralDecoderIntermediateSize, "stt.voxtral.decoder.intermediate_size"},
    {Key::VoxtralDecoderNHeads, "stt.voxtral.decoder.n_heads"},
    {Key::VoxtralDecoderNKvHeads, "stt.voxtral.decoder.n_kv_heads"},
    {Key::VoxtralDecoderHeadDim, "stt.voxtral.decoder.head_dim"},
    {Key::VoxtralDecoderHiddenAct, "stt.voxtral.decoder.hidden_act"},
    {Key::VoxtralDecoderRmsNormEps, "stt.voxtral.decoder.rms_norm_eps"},
    {Key::VoxtralDecoderRopeTheta, "stt.voxtral.decoder.rope_theta"},
    {Key::VoxtralDecoderMaxPositionEmbeddings, "stt.voxtral.decoder.max_position_embeddings"},
    {Key::VoxtralDecoderTieWordEmbeddings, "stt.voxtral.decoder.tie_word_embeddings"},
    {Key::VoxtralDecoderVocabSize, "stt.voxtral.decoder.vocab_size"},
    {Key::VoxtralAudioTokenId, "stt.voxtral.audio_token_id"},
    // voxtral_realtime.
    {Key::VoxtralRealtimeEncoderNLayers, "stt.voxtral_realtime.encoder.n_layers"},
    {Key::VoxtralRealtimeEncoderDModel, "stt.voxtral_realtime.encoder.d_model"},
    {Key::VoxtralRealtimeEncoderNHeads, "stt.voxtral_realtime.encoder.n_heads"},
    {Key::VoxtralRealtimeEncoderNKvHeads, "stt.voxtral_realtime.encoder.n_kv_heads"},
    {Key::VoxtralRealtimeEncoderHeadDim, "stt.voxtral_realtime.encoder.head_dim"},
    {Key::VoxtralRealtimeEncoderFfnDim, "stt.voxtral_realtime.encoder.ffn_dim"},
    {Key::VoxtralRealtimeEncoderNumMelBins, "stt.voxtral_realtime.encoder.num_mel_bins"},
    {Key::VoxtralRealtimeEncoderMaxPositionEmbeddings, "stt.voxtral_realtime.encoder.max_position_embeddings"},
    {Key::VoxtralRealtimeEncoderSlidingWindow, "stt.voxtral_realtime.encoder.sliding_window"},
    {Key::VoxtralRealtimeEncoderRopeTheta, "stt.voxtral_realtime.encoder.rope_theta"},
    {Key::VoxtralRealtimeEncoderRmsNormEps, "stt.voxtral_realtime.encoder.rms_norm_eps"},
    {Key::VoxtralRealtimeEncoderHiddenAct, "stt.voxtral_realtime.encoder.hidden_act"},
    {Key::VoxtralRealtimeProjectorDownsampleFactor, "stt.voxtral_realtime.projector.downsample_factor"},
    {Key::VoxtralRealtimeProjectorInputDim, "stt.voxtral_realtime.projector.input_dim"},
    {Key::VoxtralRealtimeProjectorHiddenAct, "stt.voxtral_realtime.projector.hidden_act"},
    {Key::VoxtralRealtimeProjectorAudioLengthPerTok, "stt.voxtral_realtime.projector.audio_length_per_tok"},
    {Key::VoxtralRealtimeDecoderNLayers, "stt.voxtral_realtime.decoder.n_layers"},
    {Key::VoxtralRealtimeDecoderHiddenSize, "stt.voxtral_realtime.decoder.hidden_size"},
    {Key::VoxtralRealtimeDecoderIntermediateSize, "stt.voxtral_realtime.decoder.intermediate_size"},
    {Key::VoxtralRealtimeDecoderNHeads, "stt.voxtral_realtime.decoder.n_heads"},
    {Key::VoxtralRealtimeDecoderNKvHeads, "stt.voxtral_realtime.decoder.n_kv_heads"},
    {Key::VoxtralRealtimeDecoderHeadDim, "stt.voxtral_realtime.decoder.head_dim"},
    {Key::VoxtralRealtimeDecoderHiddenAct, "stt.voxtral_realtime.decoder.hidden_act"},
    {Key::VoxtralRealtimeDecoderRmsNormEps, "stt.voxtral_realtime.decoder.rms_norm_eps"},
    {Key::VoxtralRealtimeDecoderRopeTheta, "stt.voxtral_realtime.decoder.rope_theta"},
    {Key::VoxtralRealtimeDecoderSlidingWindow, "stt.voxtral_realtime.decoder.sliding_window"},
    {Key::VoxtralRealtimeDecoderMaxPositionEmbeddings, "stt.voxtral_realtime.decoder.max_position_embeddings"},
    {Key::VoxtralRealtimeDecoderTieWordEmbeddings, "stt.voxtral_realtime.decoder.tie_word_embeddings"},
    {Key::VoxtralRealtimeDecoderVocabSize, "stt.voxtral_realtime.decoder.vocab_size"},
    {Key::VoxtralRealtimeTimeDefaultNumDelayTokens, "stt.voxtral_realtime.time.default_num_delay_tokens"},
    {Key::VoxtralRealtimeTimeEmbedTheta, "stt.voxtral_realtime.time.embed_theta"},
    {Key::VoxtralRealtimeTimeEmbedDim, "stt.voxtral_realtime.time.embed_dim"},
    {Key::VoxtralRealtimeTimeAdaHidden, "stt.voxtral_realtime.time.ada_hidden"},
    {Key::VoxtralRealtimeStreamingPadTokenId, "stt.voxtral_realtime.streaming_pad_token_id"},
    // funasr_nano.
    {Key::FunasrNanoEncoderNBlocks, "stt.funasr_nano.encoder.n_blocks"},
    {Key::FunasrNanoEncoderTpBlocks, "stt.funasr_nano.encoder.tp_blocks"},
    {Key::FunasrNanoEncoderDModel, "stt.funasr_nano.encoder.d_model"},
    {Key::FunasrNanoEncoderDInput, "stt.funasr_nano.encoder.d_input"},
    {Key::FunasrNanoEncoderNHeads, "stt.funasr_nano.encoder.n_heads"},
    {Key::FunasrNanoEncoderDFf, "stt.funasr_nano.encoder.d_ff"},
    {Key::FunasrNanoEncoderKernelSize, "stt.funasr_nano.encoder.kernel_size"},
    {Key::FunasrNanoEncoderSanmShift, "stt.funasr_nano.encoder.sanm_shift"},
    {Key::FunasrNanoEncoderAttentionType, "stt.funasr_nano.encoder.attention_type"},
    {Key::FunasrNanoEncoderNormalizeBefore, "stt.funasr_nano.encoder.normalize_before"},
    {Key::FunasrNanoAdaptorNBlocks, "stt.funasr_nano.adaptor.n_blocks"},
    {Key::FunasrNanoAdaptorEncoderDim, "stt.funasr_nano.adaptor.encoder_dim"},
    {Key::FunasrNanoAdaptorLlmDim, "stt.funasr_nano.adaptor.llm_dim"},
    {Key::FunasrNanoAdaptorPreFfnDim, "stt.funasr_nano.adaptor.pre_ffn_dim"},
    {Key::FunasrNanoAdaptorBlockFfnDim, "stt.funasr_nano.adaptor.block_ffn_dim"},
    {Key::FunasrNanoAdaptorNHeads, "stt.funasr_nano.adaptor.n_heads"},
    {Key::FunasrNanoAdaptorDHead, "stt.funasr_nano.adaptor.d_head"},
    {Key::FunasrNanoAdaptorLayerNormEps, "stt.funasr_nano.adaptor.layer_norm_eps"},
    {Key::FunasrNanoAdaptorActivation, "stt.funasr_nano.adaptor.activation"},
    {Key::FunasrNanoAdaptorDownsampleRate, "stt.funasr_nano.adaptor.downsample_rate"},
    {Key::FunasrNanoAdaptorUseLowFrameRate, "stt.funasr_nano.adaptor.use_low_frame_rate"},
    {Key::FunasrNanoDecoderNLayers, "stt.funasr_nano.decoder.n_layers"},
    {Key::FunasrNanoDecoderHiddenSize, "stt.funasr_nano.decoder.hidden_size"},
    {Key::FunasrNanoDecoderIntermediateSize, "stt.funasr_nano.decoder.intermediate_size"},
    {Key::FunasrNanoDecoderNHeads, "stt.funasr_nano.decoder.n_heads"},
    {Key::FunasrNanoDecoderNKvHeads, "stt.funasr_nano.decoder.n_kv_heads"},
    {Key::FunasrNanoDecoderHeadDim, "stt.funasr_nano.decoder.head_dim"},
    {Key::FunasrNanoDecoderVocabSize, "stt.funasr_nano.decoder.vocab_size"},
    {Key::FunasrNanoDecoderMaxPositionEmbeddings, "stt.funasr_nano.decoder.max_position_embeddings"},
    {Key::FunasrNanoDecoderRmsNormEps, "stt.funasr_nano.decoder.rms_norm_eps"},
    {Key::FunasrNanoDecoderRopeTheta, "stt.funasr_nano.decoder.rope_theta"},
    {Key::FunasrNanoDecoderTieWordEmbeddings, "stt.funasr_nano.decoder.tie_word_embeddings"},
    {Key::FunasrNanoDecoderActivation, "stt.funasr_nano.decoder.activation"},
    // qwen3_asr.
    {Key::Qwen3AsrEncoderNLayers, "stt.qwen3_asr.encoder.n_layers"},
    {Key::Qwen3AsrEncoderDModel, "stt.qwen3_asr.encoder.d_model"},
    {Key::Qwen3AsrEncoderNHeads, "stt.qwen3_asr.encoder.n_heads"},
    {Key::Qwen3AsrEncoderFfnDim, "stt.qwen3_asr.encoder.ffn_dim"},
    {Key::Qwen3AsrEncoderNumMelBins, "stt.qwen3_asr.encoder.num_mel_bins"},
    {Key::Qwen3AsrEncoderDownsampleHidden, "stt.qwen3_asr.encoder.downsample_hidden"},
    {Key::Qwen3AsrEncoderOutputDim, "stt.qwen3_asr.encoder.output_dim"},
    {Key::Qwen3AsrEncoderMaxSourcePositions, "stt.qwen3_asr.encoder.max_source_positions"},
    {Key::Qwen3AsrEncoderNWindow, "stt.qwen3_asr.encoder.n_window"},
    {Key::Qwen3AsrEncoderNWindowInfer, "stt.qwen3_asr.encoder.n_window_infer"},
    {Key::Qwen3AsrEncoderConvChunksize, "stt.qwen3_asr.encoder.conv_chunksize"},
    {Key::Qwen3AsrEncoderActivation, "stt.qwen3_asr.encoder.activation"},
    {Key::Qwen3AsrDecoderNLayers, "stt.qwen3_asr.decoder.n_layers"},
    {Key::Qwen3AsrDecoderHiddenSize, "stt.qwen3_asr.decoder.hidden_size"},
    {Key::Qwen3AsrDecoderIntermediateSize, "stt.qwen3_asr.decoder.intermediate_size"},
    {Key::Qwen3AsrDecoderNHeads, "stt.qwen3_asr.decoder.n_heads"},
    {Key::Qwen3AsrDecoderNKvHeads, "stt.qwen3_asr.decoder.n_kv_heads"},
    {Key::Qwen3AsrDecoderHeadDim, "stt.qwen3_asr.decoder.head_dim"},
    {Key::Qwen3AsrDecoderHiddenAct, "stt.qwen3_asr.decoder.hidden_act"},
    {Key::Qwen3AsrDecoderRmsNormEps, "stt.qwen3_asr.decoder.rms_norm_eps"},
    {Key::Qwen3AsrDecoderRopeTheta, "stt.qwen3_asr.decoder.rope_theta"},
    {Key::Qwen3AsrDecoderRopeMropeSectionT, "stt.qwen3_asr.decoder.rope_mrope_section_t"},
    {Key::Qwen3AsrDecoderRopeMropeSectionH, "stt.qwen3_asr.decoder.rope_mrope_section_h"},
    {Key::Qwen3AsrDecoderRopeMropeSectionW, "stt.qwen3_asr.decoder.rope_mrope_section_w"},
    {Key::Qwen3AsrDecoderRopeMropeInterleaved, "stt.qwen3_asr.decoder.rope_mrope_interleaved"},
    {Key::Qwen3AsrDecoderMaxPositionEmbeddings, "stt.qwen3_asr.decoder.max_position_embeddings"},
    {Key::Qwen3AsrDecoderTieWordEmbeddings, "stt.qwen3_asr.decoder.tie_word_embeddings"},
    {Key::Qwen3AsrDecoderVocabSize, "stt.qwen3_asr.decoder.vocab_size"},
    {Key::Qwen3AsrAudioTokenId, "stt.qwen3_asr.audio_token_id"},
    {Key::Qwen3AsrAudioStartTokenId, "stt.qwen3_asr.audio_start_token_id"},
    {Key::Qwen3AsrAudioEndTokenId, "stt.qwen3_asr.audio_end_token_id"},
    // moss.
    {Key::MossEncoderNLayers, "stt.moss.encoder.n_layers"},
    {Key::MossEncoderDModel, "stt.moss.encoder.d_model"},
    {Key::MossEncoderNHeads, "stt.moss.encoder.n_heads"},
    {Key::MossEncoderFfnDim, "stt.moss.encoder.ffn_dim"},
    {Key::MossEncoderNumMelBins, "stt.moss.encoder.num_mel_bins"},
    {Key::MossEncoderMaxSourcePositions, "stt.moss.encoder.max_source_positions"},
    {Key::MossEncoderActivation, "stt.moss.encoder.activation"},
    {Key::MossAdaptorInputDim, "stt.moss.adaptor.input_dim"},
    {Key::MossAudioMergeSize, "stt.moss.audio_merge_size"},
    {Key::MossDecoderNLayers, "stt.moss.decoder.n_layers"},
    {Key::MossDecoderHiddenSize, "stt.moss.decoder.hidden_size"},
    {Key::MossDecoderIntermediateSize, "stt.moss.decoder.intermediate_size"},
    {Key::MossDecoderNHeads, "stt.moss.decoder.n_heads"},
    {Key::MossDecoderNKvHeads, "stt.moss.decoder.n_kv_heads"},
    {Key::MossDecoderHeadDim, "stt.moss.decoder.head_dim"},
    {Key::MossDecoderHiddenAct, "stt.moss.decoder.hidden_act"},
    {Key::MossDecoderRmsNormEps, "stt.moss.decoder.rms_norm_eps"},
    {Key::MossDecoderRopeTheta, "stt.moss.decoder.rope_theta"},
    {Key::MossDecoderMaxPositionEmbeddings, "stt.moss.decoder.max_position_embeddings"},
    {Key::MossDecoderTieWordEmbeddings, "stt.moss.decoder.tie_word_embeddings"},
    {Key::MossDecoderVocabSize, "stt.moss.decoder.vocab_size"},
    {Key::MossAudioTokenId, "stt.moss.audio_token_id"},
    {Key::MossAudioTokensPerSecond, "stt.moss.audio_tokens_per_second"},
    {Key::MossTimeMarkerEverySeconds, "stt.moss.time_marker_every_seconds"},
    {Key::MossEnableTimeMarker, "stt.moss.enable_time_marker"},
    {Key::MossPromptPrefixTokens, "stt.moss.prompt_prefix_tokens"},
    {Key::MossPromptSuffixTokens, "stt.moss.prompt_suffix_tokens"},
    {Key::MossDigitTokens, "stt.moss.digit_tokens"},
    {Key::MossPromptInstruction, "stt.moss.prompt_instruction"},
    {Key::MossPromptInstructionHeadTokens, "stt.moss.prompt_instruction_head_tokens"},
    {Key::MossPromptInstructionTailTokens, "stt.moss.prompt_instruction_tail_tokens"},
};
constexpr size_t kKeyCount = static_cast<size_t>(Key::Count);
static_assert(std::size(kKeyNames) == kKeyCount, "one names row per key");

// Whether row i of a names table names enum value i, so that a name is found by indexing with its enum.
template <class Row, size_t N>
constexpr bool rows_in_enum_order(const Row (&rows)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (static_cast<size_t>(rows[i].key) != i) return false;
  }
  return true;
}
static_assert(rows_in_enum_order(kKeyNames), "the names rows follow the enum");

struct KeyPatternName {
  KeyPattern key;
  const char* head;
  const char* tail;
};

constexpr KeyPatternName kKeyPatternNames[] = {
    {KeyPattern::CanarySpecialLangId, "stt.canary.special.lang.", "_id"},
};
constexpr size_t kKeyPatternCount = static_cast<size_t>(KeyPattern::Count);
static_assert(std::size(kKeyPatternNames) == kKeyPatternCount, "one names row per key pattern");

static_assert(rows_in_enum_order(kKeyPatternNames), "the key pattern rows follow the enum");

int64_t find(const gguf_context* g, const char* key) { return g != nullptr ? gguf_find_key(g, key) : -1; }

bool has_type(const gguf_context* g, int64_t id, gguf_type t) { return id >= 0 && gguf_get_kv_type(g, id) == t; }

transcribe_status required_fail(const char* label, const char* key) {
  log_printf(kLogError, "%s: required KV \"%s\" missing or wrong type", label, key);
  return TRANSCRIBE_ERR_GGUF;
}

transcribe_status optional_fail(const char* label, const char* key) {
  log_printf(kLogError, "%s: optional KV \"%s\" has wrong type", label, key);
  return TRANSCRIBE_ERR_GGUF;
}

// Every family sizes its table of layers from a count it reads before any tensor is bound, so a hostile
// count would ask for gigabytes of empty slots. Each layer has at least one tensor of its own: a count the
// file's tensors cannot back is refused where it is read, for every key that names layers or blocks.
bool layer_count_backed(const gguf_context* g, const char* key, int64_t value) {
  const std::string_view name(key);
  if (!name.ends_with("layers") && !name.ends_with("blocks")) return true;
  return value <= gguf_get_n_tensors(g);
}

transcribe_status layer_count_fail(const char* label, const char* key, int64_t value, const gguf_context* g) {
  log_printf(kLogError, "%s: KV \"%s\" = %lld layers, more than the file's %lld tensors", label, key,
             static_cast<long long>(value), static_cast<long long>(gguf_get_n_tensors(g)));
  return TRANSCRIBE_ERR_GGUF;
}

// An optional key: `def` where the file does not have it, else what `read` makes of its entry.
template <class T, class Read>
transcribe_status optional_key(const gguf_context* g, const char* key, const T& def, T& out, Read read) {
  const int64_t id = find(g, key);
  if (id < 0) {
    out = def;
    return TRANSCRIBE_OK;
  }
  return read(id);
}

}  // namespace

const char* key_name(Key k) {
  const auto i = static_cast<size_t>(k);
  return i < kKeyCount ? kKeyNames[i].name : "";
}

std::string key_name(KeyPattern k, std::string_view name) {
  const auto i = static_cast<size_t>(k);
  if (i >= kKeyPatternCount) return {};
  std::string key(kKeyPatternNames[i].head);
  key.append(name);
  key.append(kKeyPatternNames[i].tail);
  return key;
}

transcribe_status gguf_require_u32(const gguf_context* g, const char* key, const char* label, uint32_t& out) {
  const int64_t id = find(g, key);
  if (!has_type(g, id, GGUF_TYPE_UINT32)) return required_fail(label, key);
  const uint32_t v = gguf_get_val_u32(g, id);
  if (!layer_count_backed(g, key, v)) return layer_count_fail(label, key, v, g);
  out = v;
  return TRANSCRIBE_OK;
}

transcribe_status gguf_require_f32(const gguf_context* g, const char* key, const char* label, float& out) {
  const int64_t id = find(g, key);
  if (!has_type(g, id, GGUF_TYPE_FLOAT32)) return required_fail(label, key);
  out = gguf_get_val_f32(g, id);
  return TRANSCRIBE_OK;
}

transcribe_status gguf_require_string(const gguf_context* g, const char* key, const char* label, std::string& out) {
  const int64_t id = find(g, key);
  if (!has_type(g, id, GGUF_TYPE_STRING)) return required_fail(label, key);
  const char* v = gguf_get_val_str(g, id);
  if (v == nullptr) return required_fail(label, key);
  out = v;
  return TRANSCRIBE_OK;
}

namespace {

transcribe_status require_rows(const gguf_context* g, const char* label, std::span<const RequiredKey> keys) {
  for (const RequiredKey& k : keys) {
    transcribe_status st = TRANSCRIBE_OK;
    if (!k.group.empty()) {
      st = require_rows(g, label, k.group);
    } else if (k.u32 != nullptr) {
      uint32_t v = 0;
      st = gguf_require_u32(g, k.key, label, v);
      if (st == TRANSCRIBE_OK) *k.u32 = static_cast<int32_t>(v);
    } else if (k.f32 != nullptr) {
      st = gguf_require_f32(g, k.key, label, *k.f32);
    } else {
      st = gguf_require_string(g, k.key, label, *k.text);
    }
    if (st != TRANSCRIBE_OK) return st;
  }
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status gguf_require_all(const gguf_context* g, const char* label, std::initializer_list<RequiredKey> keys) {
  return require_rows(g, label, std::span<const RequiredKey>(keys.begin(), keys.size()));
}

KeyRead KeyRead::optional(Key k, uint8_t* dst, uint8_t def) {
  KeyRead r(k, static_cast<int32_t*>(nullptr));
  r.kind = Kind::OptionalFlag;
  r.flag = dst;
  r.def_flag = def;
  return r;
}

KeyRead KeyRead::optional(Key k, int32_t* dst, int32_t def) {
  KeyRead r(k, dst);
  r.kind = Kind::OptionalU32;
  r.def_i32 = def;
  return r;
}

KeyRead KeyRead::optional(Key k, float* dst, float def) {
  KeyRead r(k, dst);
  r.kind = Kind::OptionalF32;
  r.def_f32 = def;
  return r;
}

KeyRead KeyRead::optional(Key k, std::string* dst, const char* def) {
  KeyRead r(k, dst);
  r.kind = Kind::OptionalText;
  r.def_text = def;
  return r;
}

KeyRead KeyRead::rows(std::span<const KeyRead> group) {
  KeyRead r(Key{}, static_cast<int32_t*>(nullptr));
  r.kind = Kind::Rows;
  r.group = group;
  return r;
}

namespace {

transcribe_status read_rows(const gguf_context* g, const char* label, std::span<const KeyRead> keys) {
  for (const KeyRead& k : keys) {
    transcribe_status st = TRANSCRIBE_OK;
    switch (k.kind) {
      case KeyRead::Kind::Required:
        if (k.i32 != nullptr) {
          st = gguf_require_all(g, label, {{k.key, k.i32}});
        } else if (k.f32 != nullptr) {
          st = gguf_require_all(g, label, {{k.key, k.f32}});
        } else {
          st = gguf_require_all(g, label, {{k.key, k.text}});
        }
        break;
      case KeyRead::Kind::RequiredArray:
        st = gguf_require_u32_array(g, k.key, label, *k.array);
        break;
      case KeyRead::Kind::OptionalFlag:
        st = gguf_optional_bool(g, k.key, label, k.def_flag, *k.flag);
        break;
      case KeyRead::Kind::OptionalU32: {
        uint32_t v = 0;
        st = gguf_optional_u32(g, k.key, label, static_cast<uint32_t>(k.def_i32), v);
        if (st == TRANSCRIBE_OK) *k.i32 = static_cast<int32_t>(v);
        break;
      }
      case KeyRead::Kind::OptionalF32:
        st = gguf_optional_f32(g, k.key, label, k.def_f32, *k.f32);
        break;
      case KeyRead::Kind::OptionalText:
        st = gguf_optional_string(g, k.key, label, k.def_text, *k.text);
        break;
      case KeyRead::Kind::Rows:
        st = read_rows(g, label, k.group);
        break;
    }
    if (st != TRANSCRIBE_OK) return st;
  }
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status gguf_read_all(const gguf_context* g, const char* label, std::initializer_list<KeyRead> keys) {
  return read_rows(g, label, std::span<const KeyRead>(keys.begin(), keys.size()));
}

transcribe_status gguf_optional_bool(const gguf_context* g, const char* key, const char* label, uint8_t def,
                                     uint8_t& out) {
  return optional_key(g, key, def, out, [&](int64_t id) {
    if (!has_type(g, id, GGUF_TYPE_BOOL)) return optional_fail(label, key);
    out = gguf_get_val_bool(g, id) ? 1 : 0;
    return TRANSCRIBE_OK;
  });
}

transcribe_status gguf_optional_u32(const gguf_context* g, const char* key, const char* label, uint32_t def,
                                    uint32_t& out) {
  return optional_key(g, key, def, out, [&](int64_t id) {
    if (!has_type(g, id, GGUF_TYPE_UINT32))
      return log_error_status(TRANSCRIBE_ERR_GGUF, "%s: KV %s has wrong type", label, key);
    const uint32_t v = gguf_get_val_u32(g, id);
    if (!layer_count_backed(g, key, v)) return layer_count_fail(label, key, v, g);
    out = v;
    return TRANSCRIBE_OK;
  });
}

transcribe_status gguf_optional_f32(const gguf_context* g, const char* key, const char* label, float def, float& out) {
  return optional_key(g, key, def, out, [&](int64_t id) {
    if (!has_type(g, id, GGUF_TYPE_FLOAT32))
      return log_error_status(TRANSCRIBE_ERR_GGUF, "%s: KV %s has wrong type", label, key);
    out = gguf_get_val_f32(g, id);
    return TRANSCRIBE_OK;
  });
}

transcribe_status gguf_optional_i32(const gguf_context* g, const char* key, const char* label, int32_t def,
                                    int32_t& out) {
  return optional_key(g, key, def, out, [&](int64_t id) {
    if (!has_type(g, id, GGUF_TYPE_INT32)) return optional_fail(label, key);
    const int32_t v = gguf_get_val_i32(g, id);
    if (!layer_count_backed(g, key, v)) return layer_count_fail(label, key, v, g);
    out = v;
    return TRANSCRIBE_OK;
  });
}

transcribe_status gguf_optional_string(const gguf_context* g, const char* key, const char* label,
                                       const std::string& def, std::string& out) {
  return optional_key(g, key, def, out, [&](int64_t id) {
    if (!has_type(g, id, GGUF_TYPE_STRING)) return optional_fail(label, key);
    const char* v = gguf_get_val_str(g, id);
    if (v == nullptr) return optional_fail(label, key);
    out = v;
    return TRANSCRIBE_OK;
  });
}

int gguf_try_u32(const gguf_context* g, const char* key, uint32_t& out) {
  const int64_t id = find(g, key);
  if (id < 0) return kProbeAbsent;
  if (!has_type(g, id, GGUF_TYPE_UINT32)) return kProbeWrongType;
  const uint32_t v = gguf_get_val_u32(g, id);
  if (!layer_count_backed(g, key, v)) return kProbeWrongType;
  out = v;
  return kProbeRead;
}

int gguf_try_int(const gguf_context* g, const char* key, int32_t& out) {
  const int64_t id = find(g, key);
  if (id < 0) return kProbeAbsent;
  if (has_type(g, id, GGUF_TYPE_UINT32)) {
    const uint32_t v = gguf_get_val_u32(g, id);
    if (!layer_count_backed(g, key, v)) return kProbeWrongType;
    std::memcpy(&out, &v, sizeof v);
    return kProbeRead;
  }
  if (has_type(g, id, GGUF_TYPE_INT32)) {
    const int32_t v = gguf_get_val_i32(g, id);
    if (!layer_count_backed(g, key, v)) return kProbeWrongType;
    out = v;
    return kProbeRead;
  }
  return kProbeWrongType;
}

int gguf_try_f32(const gguf_context* g, const char* key, float& out) {
  const int64_t id = find(g, key);
  if (id < 0) return kProbeAbsent;
  if (!has_type(g, id, GGUF_TYPE_FLOAT32)) return kProbeWrongType;
  out = gguf_get_val_f32(g, id);
  return kProbeRead;
}

int gguf_try_string(const gguf_context* g, const char* key, std::string& out) {
  const int64_t id = find(g, key);
  if (id < 0) return kProbeAbsent;
  if (!has_type(g, id, GGUF_TYPE_STRING)) return kProbeWrongType;
  const char* v = gguf_get_val_str(g, id);
  if (v == nullptr) return kProbeWrongType;
  out = v;
  return kProbeRead;
}

int gguf_read_string_array(const gguf_context* g, const char* key, std::vector<std::string>& out) {
  const int64_t id = find(g, key);
  if (id < 0) return kProbeAbsent;
  if (!has_type(g, id, GGUF_TYPE_ARRAY) || gguf_get_arr_type(g, id) != GGUF_TYPE_STRING) return kProbeWrongType;
  const size_t n = gguf_get_arr_n(g, id);
  std::vector<std::string> list;
  list.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const char* s = gguf_get_arr_str(g, id, i);
    if (s == nullptr) return kProbeWrongType;
    list.emplace_back(s);
  }
  out = std::move(list);
  return kProbeRead;
}

int gguf_try_number_array(const gguf_context* g, const char* key, gguf_type element, std::vector<float>* f32,
                          std::vector<int32_t>* i32) {
  const int64_t id = find(g, key);
  if (id < 0) return kProbeAbsent;
  if (!has_type(g, id, GGUF_TYPE_ARRAY) || gguf_get_arr_type(g, id) != element) return kProbeWrongType;
  const size_t n = gguf_get_arr_n(g, id);
  const void* data = n > 0 ? gguf_get_arr_data(g, id) : nullptr;
  if (n > 0 && data == nullptr) return kProbeWrongType;
  if (element == GGUF_TYPE_FLOAT32 && f32 != nullptr) {
    f32->assign(static_cast<const float*>(data), static_cast<const float*>(data) + n);
    return kProbeRead;
  }
  if (element == GGUF_TYPE_INT32 && i32 != nullptr) {
    i32->assign(static_cast<const int32_t*>(data), static_cast<const int32_t*>(data) + n);
    return kProbeRead;
  }
  return kProbeWrongType;
}

int gguf_read_i32_array(const gguf_context* g, const char* key, std::vector<int32_t>& out) {
  return gguf_try_number_array(g, key, GGUF_TYPE_INT32, nullptr, &out);
}

transcribe_status gguf_require_u32_array(const gguf_context* g, const char* key, const char* label,
                                         std::vector<int32_t>& out) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  const int64_t id = find(g, key);
  if (id < 0) return log_error_status(TRANSCRIBE_ERR_GGUF, "%s: missing required KV %s", label, key);
  if (gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "%s: KV %s is not an array", label, key);
  const gguf_type element = gguf_get_arr_type(g, id);
  if (element != GGUF_TYPE_UINT32 && element != GGUF_TYPE_INT32)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "%s: KV %s array element type is not u32/i32 (got %d)", label, key,
                            static_cast<int>(element));
  const size_t n = gguf_get_arr_n(g, id);
  const void* data = n > 0 ? gguf_get_arr_data(g, id) : nullptr;
  out.resize(n);
  // Both element types are four bytes; a u32 above INT32_MAX turns negative for the caller's checks.
  if (n > 0) std::memcpy(out.data(), data, n * sizeof(int32_t));
  return TRANSCRIBE_OK;
}

transcribe_status gguf_read_capabilities(const gguf_context* g, CapabilityBlock& caps) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  struct Flag {
    Key key;
    uint8_t* field;
  };
  const Flag flags[] = {{Key::CapabilityTranslate, &caps.translate},
                        {Key::CapabilityLangDetect, &caps.lang_detect},
                        {Key::CapabilityStreaming, &caps.streaming}};
  for (const Flag& f : flags) {
    const int64_t id = gguf_find_key(g, key_name(f.key));
    if (id < 0) continue;
    if (gguf_get_kv_type(g, id) != GGUF_TYPE_BOOL) return TRANSCRIBE_ERR_GGUF;
    *f.field = gguf_get_val_bool(g, id) ? 1 : 0;
  }
  return TRANSCRIBE_OK;
}

transcribe_status gguf_read_languages(const gguf_context* g, transcribe_model* model) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  std::vector<std::string> list;
  int r = gguf_read_string_array(g, Key::GeneralLanguages, list);
  if (r == kProbeWrongType) return TRANSCRIBE_ERR_GGUF;
  if (r == kProbeRead) model_set_languages(model, std::move(list));
  r = gguf_read_string_array(g, Key::TranslationTargetLanguages, list);
  if (r == kProbeWrongType) return TRANSCRIBE_ERR_GGUF;
  if (r == kProbeRead) model_set_target_languages(model, std::move(list));
  r = gguf_read_string_array(g, Key::TranslationPairs, list);
  if (r == kProbeWrongType) return TRANSCRIBE_ERR_GGUF;
  if (r == kProbeRead) model_set_translation_pairs(model, std::move(list));
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
