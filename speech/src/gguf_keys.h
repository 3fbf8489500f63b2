// Typed readers of GGUF key-value pairs. They accept exactly the listed types: no conversions.
//
// Required readers log "required KV ... missing or wrong type" and return TRANSCRIBE_ERR_GGUF; optional
// readers store a default for an absent key; probe readers return 0 absent, 1 read, 2 another type, and never
// log. A scalar count of layers or blocks (a key ending in "layers" or "blocks") that exceeds the file's
// tensor count is refused like a wrong type: TRANSCRIBE_ERR_GGUF from the required and optional readers, 2
// from the probes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gguf.h"
#include "transcribe.h"

struct transcribe_model;

namespace transcribe {

struct CapabilityBlock;

// Every GGUF key the library reads. Code names a key by its enumerator; its spelling lives only in the
// names table (gguf_keys.cpp), so a misspelt key fails to compile instead of reading as absent. A new
// family adds its rows in both places.
enum class Key : int32_t {
  // Shared by every family.
  GeneralArchitecture,
  GeneralLanguages,
  GeneralVersion,
  Variant,
  CapabilityLangDetect,
  CapabilityStreaming,
  CapabilityTranslate,
  CapabilityWordTimestamps,
  CapabilitySpeakerDiarization,
  CapabilityVocabulary,
  CapabilityTranscriptPrefix,
  TranslationPairs,
  TranslationTargetLanguages,
  // The tokenizer.
  TokenizerBlankTokenId,
  TokenizerBosTokenId,
  TokenizerChatTemplate,
  TokenizerEosTokenId,
  TokenizerMerges,
  TokenizerModel,
  TokenizerPre,
  TokenizerScores,
  TokenizerTokenType,
  TokenizerTokens,
  TokenizerUnknownTokenId,
  // The log-mel front end.
  FrontendDither,
  FrontendFMax,
  FrontendFMin,
  FrontendGlobalLogMelMax,
  FrontendHopLength,
  FrontendLogClampMin,
  FrontendNFft,
  FrontendNormalize,
  FrontendNumMels,
  FrontendPadMode,
  FrontendPreEmphasis,
  FrontendSampleRate,
  FrontendTopDb,
  FrontendType,
  FrontendWinLength,
  FrontendWindow,
  FrontendDeltaWinLength,
  FrontendStackFactor,
  FrontendLogmelFloorDb,
  FrontendDeltas,
  FrontendApplyCmvn,
  VadFrameSamples,
  // Language identification.
  LangidLabelsAliases,
  LangidLabelsCodes,
  LangidLabelsNames,
  // parakeet.
  ParakeetEncoderAddBgSpkKernel,
  ParakeetEncoderAttChunkChunkChoices,
  ParakeetEncoderAttChunkLeftChoices,
  ParakeetEncoderAttChunkRightChoices,
  ParakeetEncoderAttContextLeft,
  ParakeetEncoderAttContextRight,
  ParakeetEncoderAttContextSizeChoices,
  ParakeetEncoderAttContextStyle,
  ParakeetEncoderConvContextLeft,
  ParakeetEncoderConvContextRight,
  ParakeetEncoderConvKernel,
  ParakeetEncoderConvNormType,
  ParakeetEncoderDFf,
  ParakeetEncoderDModel,
  ParakeetEncoderLengthMasking,
  ParakeetEncoderNHeads,
  ParakeetEncoderNLayers,
  ParakeetEncoderPosEmbMaxLen,
  ParakeetEncoderSpkKernelLayers,
  ParakeetEncoderSpkKernelType,
  ParakeetEncoderStreamingDropExtraPreEncoded,
  ParakeetEncoderStreamingPreEncodeCacheSize,
  ParakeetEncoderStreamingSamplingFramesFirst,
  ParakeetEncoderSubsamplingChannels,
  ParakeetEncoderSubsamplingFactor,
  ParakeetEncoderUseBias,
  ParakeetEncoderXscaling,
  ParakeetHeadKind,
  ParakeetJointActivation,
  ParakeetJointHidden,
  ParakeetJointNumExtraOutputs,
  ParakeetPredictorHidden,
  ParakeetPredictorNLayers,
  ParakeetPredictorVocab,
  ParakeetPromptActivation,
  ParakeetPromptAutoId,
  ParakeetPromptDictionaryIndices,
  ParakeetPromptDictionaryLocales,
  ParakeetPromptField,
  ParakeetPromptHidden,
  ParakeetPromptNumPrompts,
  ParakeetSegmenterMaxSegmentSeconds,
  ParakeetSegmenterMinPauseSeconds,
  ParakeetSegmenterMinSegmentSeconds,
  ParakeetSegmenterScanBlockSeconds,
  ParakeetTdtDurations,
  ParakeetTdtMaxSymbols,
  ParakeetTdtSymbolBudget,
  ParakeetVadActivation,
  ParakeetVadContextKernel,
  ParakeetVadHidden,
  ParakeetVadMinGapSeconds,
  ParakeetVadMinSpeechSeconds,
  ParakeetVadSpeechThreshold,
  // ecapa_tdnn.
  EcapaTdnnAspEps,
  EcapaTdnnAttentionChannels,
  EcapaTdnnChannels,
  EcapaTdnnClassifierHidden,
  EcapaTdnnClassifierLeakySlope,
  EcapaTdnnDilations,
  EcapaTdnnEmbeddingDim,
  EcapaTdnnKernelSizes,
  EcapaTdnnRes2netScale,
  EcapaTdnnSeChannels,
  // whisper.
  WhisperEncoderNLayers,
  WhisperEncoderDModel,
  WhisperEncoderNHeads,
  WhisperEncoderFfnDim,
  WhisperEncoderNumMelBins,
  WhisperEncoderMaxSourcePositions,
  WhisperEncoderActivation,
  WhisperDecoderNLayers,
  WhisperDecoderDModel,
  WhisperDecoderNHeads,
  WhisperDecoderFfnDim,
  WhisperDecoderMaxTargetPositions,
  WhisperDecoderVocabSize,
  WhisperDecoderActivation,
  WhisperDecoderTieWordEmbeddings,
  WhisperDecoderScaleEmbedding,
  WhisperDecoderStartTokenId,
  WhisperNoTimestampsTokenId,
  WhisperSotTokenId,
  WhisperTranscribeTokenId,
  WhisperTranslateTokenId,
  WhisperPrevSotTokenId,
  WhisperSuppressTokens,
  WhisperBeginSuppressTokens,
  FrontendCenter,
  FrontendMelNorm,
  FrontendChunkLength,
  FrontendNSamples,
  FrontendNbMaxFrames,
  CapabilityTimestamps,
  // silero_vad.
  SileroVadContextSamples,
  SileroVadEncoderChannels,
  SileroVadEncoderStrides,
  SileroVadLstmHidden,
  SileroVadReflectPad,
  // moonshine.
  MoonshineEncoderNLayers,
  MoonshineEncoderDModel,
  MoonshineEncoderNHeads,
  MoonshineEncoderNKvHeads,
  MoonshineEncoderFfnDim,
  MoonshineEncoderActivation,
  MoonshineDecoderNLayers,
  MoonshineDecoderDModel,
  MoonshineDecoderNHeads,
  MoonshineDecoderNKvHeads,
  MoonshineDecoderFfnDim,
  MoonshineDecoderMaxPositionEmbeddings,
  MoonshineDecoderVocabSize,
  MoonshineDecoderActivation,
  MoonshineDecoderTieWordEmbeddings,
  MoonshineBosTokenId,
  MoonshineEosTokenId,
  MoonshinePadTokenId,
  MoonshineDecoderStartTokenId,
  MoonshinePartialRotaryFactor,
  MoonshineRopeTheta,
  MoonshineAttentionBias,
  MoonshinePadHeadDimToMultipleOf,
  MoonshineConvStemChannels,
  MoonshineConvStemKernelSizes,
  MoonshineConvStemStrides,
  MoonshineConvStemGroupnormNumGroups,
  MoonshineConvStemGroupnormEps,
  // gigaam.
  GigaamHeadKind,
  GigaamEncoderNLayers,
  GigaamEncoderDModel,
  GigaamEncoderNHeads,
  GigaamEncoderDFf,
  GigaamEncoderConvKernel,
  GigaamEncoderSubsamplingFactor,
  GigaamEncoderSubsKernelSize,
  GigaamEncoderPosEmbMaxLen,
  GigaamEncoderFeatIn,
  GigaamEncoderSelfAttentionModel,
  GigaamEncoderConvNormType,
  GigaamPredictorHidden,
  GigaamPredictorNLayers,
  GigaamPredictorVocab,
  GigaamJointHidden,
  GigaamJointNumClasses,
  GigaamJointActivation,
  GigaamHeadFeatIn,
  GigaamHeadNumClasses,
  FrontendLogClampMax,
  // sensevoice.
  SensevoiceEncoderNBlocks,
  SensevoiceEncoderTpBlocks,
  SensevoiceEncoderDModel,
  SensevoiceEncoderDInput,
  SensevoiceEncoderNHeads,
  SensevoiceEncoderDFf,
  SensevoiceEncoderKernelSize,
  SensevoiceEncoderSanmShift,
  SensevoiceEncoderAttentionType,
  SensevoiceEncoderNormalizeBefore,
  SensevoiceSpecialLangAuto,
  SensevoiceSpecialLangZh,
  SensevoiceSpecialLangEn,
  SensevoiceSpecialLangYue,
  SensevoiceSpecialLangJa,
  SensevoiceSpecialLangKo,
  SensevoiceSpecialLangNospeech,
  SensevoiceSpecialWithitn,
  SensevoiceSpecialWoitn,
  FrontendFbankStyle,
  FrontendUpscaleSamples,
  FrontendSnipEdges,
  FrontendLfrM,
  FrontendLfrN,
  // medasr.
  MedasrEncoderNLayers,
  MedasrEncoderHidden,
  MedasrEncoderNHeads,
  MedasrEncoderNKvHeads,
  MedasrEncoderHeadDim,
  MedasrEncoderIntermediate,
  MedasrEncoderHiddenAct,
  MedasrEncoderConvKernel,
  MedasrEncoderConvResidualW0,
  MedasrEncoderConvResidualW1,
  MedasrEncoderFfResidualW0,
  MedasrEncoderFfResidualW1,
  MedasrEncoderLayerNormEps,
  MedasrEncoderMaxPosEmb,
  MedasrEncoderBatchNormMomentum,
  MedasrEncoderRopeTheta,
  MedasrEncoderRopeType,
  MedasrEncoderNumMelBins,
  MedasrEncoderSubKernel,
  MedasrEncoderSubStride,
  MedasrEncoderSubChannels,
  MedasrEncoderSubNLayers,
  MedasrCtcVocabSize,
  MedasrCtcBlankId,
  FrontendMelLowerHz,
  FrontendMelUpperHz,
  // moonshine_streaming.
  MoonshineStreamingEncoderNLayers,
  MoonshineStreamingEncoderDModel,
  MoonshineStreamingEncoderNHeads,
  MoonshineStreamingEncoderNKvHeads,
  MoonshineStreamingEncoderHeadDim,
  MoonshineStreamingEncoderFfnDim,
  MoonshineStreamingEncoderActivation,
  MoonshineStreamingEncoderFrameMs,
  MoonshineStreamingEncoderFrameLen,
  MoonshineStreamingEncoderSlidingWindows,
  MoonshineStreamingDecoderNLayers,
  MoonshineStreamingDecoderDModel,
  MoonshineStreamingDecoderNHeads,
  MoonshineStreamingDecoderNKvHeads,
  MoonshineStreamingDecoderHeadDim,
  MoonshineStreamingDecoderFfnDim,
  MoonshineStreamingDecoderActivation,
  MoonshineStreamingDecoderVocabSize,
  MoonshineStreamingDecoderMaxPositionEmbeddings,
  MoonshineStreamingDecoderTieWordEmbeddings,
  MoonshineStreamingBosTokenId,
  MoonshineStreamingEosTokenId,
  MoonshineStreamingPadTokenId,
  MoonshineStreamingDecoderStartTokenId,
  MoonshineStreamingPartialRotaryFactor,
  MoonshineStreamingRopeTheta,
  MoonshineStreamingAttentionBias,
  MoonshineStreamingPadHeadDimToMultipleOf,
  MoonshineStreamingCmvnEps,
  MoonshineStreamingEncoderHiddenSize,
  MoonshineStreamingAdapterHasProj,
  // sortformer.
  SortformerMaxSpeakers,
  SortformerFrameHop,
  SortformerEncoderNLayers,
  SortformerEncoderDModel,
  SortformerEncoderNHeads,
  SortformerEncoderDFf,
  SortformerEncoderConvKernel,
  SortformerEncoderSubsamplingFactor,
  SortformerEncoderSubsamplingChannels,
  SortformerEncoderFeatIn,
  SortformerEncoderPosEmbMaxLen,
  SortformerEncoderConvNormType,
  SortformerTransformerNLayers,
  SortformerTransformerDModel,
  SortformerTransformerNHeads,
  SortformerTransformerDFf,
  SortformerTransformerActivation,
  SortformerTransformerPreLn,
  SortformerStreamChunkLen,
  SortformerStreamSpkcacheLen,
  SortformerStreamFifoLen,
  SortformerStreamSpkcacheUpdatePeriod,
  ParakeetDiarizerEmbedded,
  ParakeetDiarizerTensorPrefix,
  // canary.
  CanaryEncoderNLayers,
  CanaryEncoderDModel,
  CanaryEncoderNHeads,
  CanaryEncoderDFf,
  CanaryEncoderConvKernel,
  CanaryEncoderSubsamplingFactor,
  CanaryEncoderSubsamplingChannels,
  CanaryEncoderPosEmbMaxLen,
  CanaryEncoderUseBias,
  CanaryDecoderNLayers,
  CanaryDecoderDModel,
  CanaryDecoderNHeads,
  CanaryDecoderDFf,
  CanaryDecoderMaxPosition,
  CanaryDecoderVocabSize,
  CanaryDecoderActivation,
  CanaryDecoderPreLn,
  CanaryDecoderLearnPositionalEncodings,
  CanaryDecoderEncoderDecoderProj,
  CanaryTokenizerPromptFormat,
  CanaryTokenizerSingleSp,
  CanaryTokenizerLangCodes,
  CanaryTokenizerLangOffsets,
  CanaryTokenizerLangSizes,
  CanarySpecialStartoftranscriptId,
  CanarySpecialEndoftextId,
  CanarySpecialPadId,
  CanarySpecialStartofcontextId,
  CanarySpecialNospeechId,
  CanarySpecialPncId,
  CanarySpecialNopncId,
  CanarySpecialItnId,
  CanarySpecialNoitnId,
  CanarySpecialTimestampId,
  CanarySpecialNotimestampId,
  CanarySpecialDiarizeId,
  CanarySpecialNodiarizeId,
  CanarySpecialSpkchangeId,
  CanarySpecialAudioseparatorId,
  CanarySpecialTranscribeId,
  CanarySpecialTranslateId,
  // canary_qwen.
  CanaryQwenEncoderNLayers,
  CanaryQwenEncoderDModel,
  CanaryQwenEncoderNHeads,
  CanaryQwenEncoderDFf,
  CanaryQwenEncoderConvKernel,
  CanaryQwenEncoderSubsamplingFactor,
  CanaryQwenEncoderSubsamplingChannels,
  CanaryQwenEncoderPosEmbMaxLen,
  CanaryQwenPerceptionOutputDim,
  CanaryQwenPerceptionAudioLocatorId,
  CanaryQwenDecoderNLayers,
  CanaryQwenDecoderHiddenSize,
  CanaryQwenDecoderIntermediateSize,
  CanaryQwenDecoderNHeads,
  CanaryQwenDecoderNKvHeads,
  CanaryQwenDecoderHeadDim,
  CanaryQwenDecoderMaxPositionEmbeddings,
  CanaryQwenDecoderVocabSize,
  CanaryQwenDecoderRmsNormEps,
  CanaryQwenDecoderRopeTheta,
  CanaryQwenDecoderTieWordEmbeddings,
  // cohere.
  CohereEncoderNLayers,
  CohereEncoderDModel,
  CohereEncoderNHeads,
  CohereEncoderDFf,
  CohereEncoderConvKernel,
  CohereEncoderSubsamplingFactor,
  CohereEncoderSubsamplingChannels,
  CohereEncoderPosEmbMaxLen,
  CohereEncoderUseBias,
  CohereDecoderNLayers,
  CohereDecoderHiddenSize,
  CohereDecoderNHeads,
  CohereDecoderInnerSize,
  CohereDecoderMaxSeqLen,
  CohereDecoderActivation,
  CohereDecoderStartTokenId,
  CohereHeadLogSoftmax,
  CohereHeadTiedWeights,
  // granite.
  GraniteEncoderNLayers,
  GraniteEncoderHidden,
  GraniteEncoderNHeads,
  GraniteEncoderHeadDim,
  GraniteEncoderInputDim,
  GraniteEncoderOutputDim,
  GraniteEncoderFeedforwardMult,
  GraniteEncoderConvKernelSize,
  GraniteEncoderConvExpansion,
  GraniteEncoderMaxPosEmb,
  GraniteEncoderContextSize,
  GraniteEncoderCatHiddenLayers,
  GraniteProjectorNLayers,
  GraniteProjectorHidden,
  GraniteProjectorIntermediate,
  GraniteProjectorNHeads,
  GraniteProjectorEncoderHiddenSize,
  GraniteProjectorCrossAttnFrequency,
  GraniteProjectorHiddenAct,
  GraniteProjectorLayerNormEps,
  GraniteProjectorMaxPosEmb,
  GraniteProjectorPositionEmbeddingType,
  GraniteDecoderNLayers,
  GraniteDecoderHiddenSize,
  GraniteDecoderIntermediateSize,
  GraniteDecoderNHeads,
  GraniteDecoderNKvHeads,
  GraniteDecoderHeadDim,
  GraniteDecoderHiddenAct,
  GraniteDecoderRmsNormEps,
  GraniteDecoderRopeTheta,
  GraniteDecoderMaxPositionEmbeddings,
  GraniteDecoderTieWordEmbeddings,
  GraniteDecoderVocabSize,
  GraniteDecoderEmbeddingMultiplier,
  GraniteDecoderLogitsScaling,
  GraniteDecoderAttentionMultiplier,
  GraniteDecoderResidualMultiplier,
  GraniteAudioTokenId,
  GraniteDownsampleRate,
  GraniteWindowSize,
  // granite_nar.
  GraniteNarEncoderNLayers,
  GraniteNarEncoderHidden,
  GraniteNarEncoderNHeads,
  GraniteNarEncoderHeadDim,
  GraniteNarEncoderInputDim,
  GraniteNarEncoderOutputDim,
  GraniteNarEncoderBpeOutputDim,
  GraniteNarEncoderBpePoolWindow,
  GraniteNarEncoderBpeBlankId,
  GraniteNarEncoderSelfCondLayer,
  GraniteNarEncoderFeedforwardMult,
  GraniteNarEncoderConvKernelSize,
  GraniteNarEncoderConvExpansion,
  GraniteNarEncoderMaxPosEmb,
  GraniteNarEncoderContextSize,
  GraniteNarEncoderLayerIndices,
  GraniteNarProjectorNLayers,
  GraniteNarProjectorHidden,
  GraniteNarProjectorMlpRatio,
  GraniteNarProjectorNHeads,
  GraniteNarProjectorEncoderDim,
  GraniteNarProjectorNumEncoderLayers,
  GraniteNarProjectorBlockSize,
  GraniteNarProjectorDownsampleRate,
  GraniteNarProjectorLlmDim,
  GraniteNarProjectorLayernormEps,
  GraniteNarProjectorAttnBias,
  GraniteNarProjectorMlpBias,
  GraniteNarScaleProjectedEmbeddings,
  GraniteNarTextNLayers,
  GraniteNarTextHidden,
  GraniteNarTextIntermediate,
  GraniteNarTextNHeads,
  GraniteNarTextNKvHeads,
  GraniteNarTextHeadDim,
  GraniteNarTextHiddenAct,
  GraniteNarTextRmsNormEps,
  GraniteNarTextRopeTheta,
  GraniteNarTextMaxPositionEmbeddings,
  GraniteNarTextTieWordEmbeddings,
  GraniteNarTextVocabSize,
  GraniteNarTextEmbeddingMultiplier,
  GraniteNarTextLogitsScaling,
  GraniteNarTextAttentionMultiplier,
  GraniteNarTextResidualMultiplier,
  GraniteNarTextBosId,
  GraniteNarTextEosId,
  GraniteNarTextPadId,
  GraniteNarCtcChars,
  // granite5_ctc.
  Granite5CtcEncoderNLayers,
  Granite5CtcEncoderHidden,
  Granite5CtcEncoderNHeads,
  Granite5CtcEncoderHeadDim,
  Granite5CtcEncoderIntermediate,
  Granite5CtcEncoderInputDim,
  Granite5CtcEncoderOutputDim,
  Granite5CtcEncoderConvKernelSize,
  Granite5CtcEncoderConvExpansion,
  Granite5CtcEncoderContextSize,
  Granite5CtcEncoderMaxPosEmb,
  Granite5CtcEncoderSelfCondLayer,
  Granite5CtcEncoderSubsampleLayers,
  Granite5CtcBlankId,
  // voxtral.
  VoxtralEncoderNLayers,
  VoxtralEncoderDModel,
  VoxtralEncoderNHeads,
  VoxtralEncoderHeadDim,
  VoxtralEncoderFfnDim,
  VoxtralEncoderNumMelBins,
  VoxtralEncoderMaxSourcePositions,
  VoxtralEncoderActivation,
  VoxtralProjectorDownsampleFactor,
  VoxtralProjectorInputDim,
  VoxtralProjectorHiddenAct,
  VoxtralDecoderNLayers,
  VoxtralDecoderHiddenSize,
  VoxtralDecoderIntermediateSize,
  VoxtralDecoderNHeads,
  VoxtralDecoderNKvHeads,
  VoxtralDecoderHeadDim,
  VoxtralDecoderHiddenAct,
  VoxtralDecoderRmsNormEps,
  VoxtralDecoderRopeTheta,
  VoxtralDecoderMaxPositionEmbeddings,
  VoxtralDecoderTieWordEmbeddings,
  VoxtralDecoderVocabSize,
  VoxtralAudioTokenId,
  // voxtral_realtime.
  VoxtralRealtimeEncoderNLayers,
  VoxtralRealtimeEncoderDModel,
  VoxtralRealtimeEncoderNHeads,
  VoxtralRealtimeEncoderNKvHeads,
  VoxtralRealtimeEncoderHeadDim,
  VoxtralRealtimeEncoderFfnDim,
  VoxtralRealtimeEncoderNumMelBins,
  VoxtralRealtimeEncoderMaxPositionEmbeddings,
  VoxtralRealtimeEncoderSlidingWindow,
  VoxtralRealtimeEncoderRopeTheta,
  VoxtralRealtimeEncoderRmsNormEps,
  VoxtralRealtimeEncoderHiddenAct,
  VoxtralRealtimeProjectorDownsampleFactor,
  VoxtralRealtimeProjectorInputDim,
  VoxtralRealtimeProjectorHiddenAct,
  VoxtralRealtimeProjectorAudioLengthPerTok,
  VoxtralRealtimeDecoderNLayers,
  VoxtralRealtimeDecoderHiddenSize,
  VoxtralRealtimeDecoderIntermediateSize,
  VoxtralRealtimeDecoderNHeads,
  VoxtralRealtimeDecoderNKvHeads,
  VoxtralRealtimeDecoderHeadDim,
  VoxtralRealtimeDecoderHiddenAct,
  VoxtralRealtimeDecoderRmsNormEps,
  VoxtralRealtimeDecoderRopeTheta,
  VoxtralRealtimeDecoderSlidingWindow,
  VoxtralRealtimeDecoderMaxPositionEmbeddings,
  VoxtralRealtimeDecoderTieWordEmbeddings,
  VoxtralRealtimeDecoderVocabSize,
  VoxtralRealtimeTimeDefaultNumDelayTokens,
  VoxtralRealtimeTimeEmbedTheta,
  VoxtralRealtimeTimeEmbedDim,
  VoxtralRealtimeTimeAdaHidden,
  VoxtralRealtimeStreamingPadTokenId,
  // funasr_nano.
  FunasrNanoEncoderNBlocks,
  FunasrNanoEncoderTpBlocks,
  FunasrNanoEncoderDModel,
  FunasrNanoEncoderDInput,
  FunasrNanoEncoderNHeads,
  FunasrNanoEncoderDFf,
  FunasrNanoEncoderKernelSize,
  FunasrNanoEncoderSanmShift,
  FunasrNanoEncoderAttentionType,
  FunasrNanoEncoderNormalizeBefore,
  FunasrNanoAdaptorNBlocks,
  FunasrNanoAdaptorEncoderDim,
  FunasrNanoAdaptorLlmDim,
  FunasrNanoAdaptorPreFfnDim,
  FunasrNanoAdaptorBlockFfnDim,
  FunasrNanoAdaptorNHeads,
  FunasrNanoAdaptorDHead,
  FunasrNanoAdaptorLayerNormEps,
  FunasrNanoAdaptorActivation,
  FunasrNanoAdaptorDownsampleRate,
  FunasrNanoAdaptorUseLowFrameRate,
  FunasrNanoDecoderNLayers,
  FunasrNanoDecoderHiddenSize,
  FunasrNanoDecoderIntermediateSize,
  FunasrNanoDecoderNHeads,
  FunasrNanoDecoderNKvHeads,
  FunasrNanoDecoderHeadDim,
  FunasrNanoDecoderVocabSize,
  FunasrNanoDecoderMaxPositionEmbeddings,
  FunasrNanoDecoderRmsNormEps,
  FunasrNanoDecoderRopeTheta,
  FunasrNanoDecoderTieWordEmbeddings,
  FunasrNanoDecoderActivation,
  // qwen3_asr.
  Qwen3AsrEncoderNLayers,
  Qwen3AsrEncoderDModel,
  Qwen3AsrEncoderNHeads,
  Qwen3AsrEncoderFfnDim,
  Qwen3AsrEncoderNumMelBins,
  Qwen3AsrEncoderDownsampleHidden,
  Qwen3AsrEncoderOutputDim,
  Qwen3AsrEncoderMaxSourcePositions,
  Qwen3AsrEncoderNWindow,
  Qwen3AsrEncoderNWindowInfer,
  Qwen3AsrEncoderConvChunksize,
  Qwen3AsrEncoderActivation,
  Qwen3AsrDecoderNLayers,
  Qwen3AsrDecoderHiddenSize,
  Qwen3AsrDecoderIntermediateSize,
  Qwen3AsrDecoderNHeads,
  Qwen3AsrDecoderNKvHeads,
  Qwen3AsrDecoderHeadDim,
  Qwen3AsrDecoderHiddenAct,
  Qwen3AsrDecoderRmsNormEps,
  Qwen3AsrDecoderRopeTheta,
  Qwen3AsrDecoderRopeMropeSectionT,
  Qwen3AsrDecoderRopeMropeSectionH,
  Qwen3AsrDecoderRopeMropeSectionW,
  Qwen3AsrDecoderRopeMropeInterleaved,
  Qwen3AsrDecoderMaxPositionEmbeddings,
  Qwen3AsrDecoderTieWordEmbeddings,
  Qwen3AsrDecoderVocabSize,
  Qwen3AsrAudioTokenId,
  Qwen3AsrAudioStartTokenId,
  Qwen3AsrAudioEndTokenId,
  // moss.
  MossEncoderNLayers,
  MossEncoderDModel,
  MossEncoderNHeads,
  MossEncoderFfnDim,
  MossEncoderNumMelBins,
  MossEncoderMaxSourcePositions,
  MossEncoderActivation,
  MossAdaptorInputDim,
  MossAudioMergeSize,
  MossDecoderNLayers,
  MossDecoderHiddenSize,
  MossDecoderIntermediateSize,
  MossDecoderNHeads,
  MossDecoderNKvHeads,
  MossDecoderHeadDim,
  MossDecoderHiddenAct,
  MossDecoderRmsNormEps,
  MossDecoderRopeTheta,
  MossDecoderMaxPositionEmbeddings,
  MossDecoderTieWordEmbeddings,
  MossDecoderVocabSize,
  MossAudioTokenId,
  MossAudioTokensPerSecond,
  MossTimeMarkerEverySeconds,
  MossEnableTimeMarker,
  MossPromptPrefixTokens,
  MossPromptSuffixTokens,
  MossDigitTokens,
  MossPromptInstruction,
  MossPromptInstructionHeadTokens,
  MossPromptInstructionTailTokens,
  Count
};

// The key's GGUF name, e.g. key_name(Key::FrontendNFft) is "stt.frontend.n_fft".
const char* key_name(Key k);

// Keys that carry a name of the file's own inside them, one key per language code say. The table holds the
// text around the name.
enum class KeyPattern : int32_t {
  CanarySpecialLangId,  // the token id of one language code
  Count
};

// The key for `name`, e.g. key_name(KeyPattern::CanarySpecialLangId, "de") is "stt.canary.special.lang.de_id".
std::string key_name(KeyPattern k, std::string_view name);

// Walks the header of a GGUF file (magic, counts, key-value types and lengths, tensor descriptions)
// without trusting any count, and refuses what ggml's parser must not see: type values outside their
// enums, counts or lengths beyond the file, tensors whose byte size overflows or exceeds the file.
// False with a reason in `error`.
bool gguf_header_precheck(const char* path, std::string& error);

constexpr int kProbeAbsent = 0;
constexpr int kProbeRead = 1;
constexpr int kProbeWrongType = 2;

transcribe_status gguf_require_u32(const gguf_context* g, const char* key, const char* label, uint32_t& out);
transcribe_status gguf_require_f32(const gguf_context* g, const char* key, const char* label, float& out);
transcribe_status gguf_require_string(const gguf_context* g, const char* key, const char* label, std::string& out);

transcribe_status gguf_optional_bool(const gguf_context* g, const char* key, const char* label, uint8_t def,
                                     uint8_t& out);
transcribe_status gguf_optional_i32(const gguf_context* g, const char* key, const char* label, int32_t def,
                                    int32_t& out);
transcribe_status gguf_optional_string(const gguf_context* g, const char* key, const char* label,
                                       const std::string& def, std::string& out);

// Optional numeric keys: an absent key gives the default; another type logs "%s: KV %s has wrong type", 4.
transcribe_status gguf_optional_u32(const gguf_context* g, const char* key, const char* label, uint32_t def,
                                    uint32_t& out);
transcribe_status gguf_optional_f32(const gguf_context* g, const char* key, const char* label, float def, float& out);
int gguf_try_u32(const gguf_context* g, const char* key, uint32_t& out);
int gguf_try_int(const gguf_context* g, const char* key, int32_t& out);
int gguf_try_f32(const gguf_context* g, const char* key, float& out);
int gguf_try_string(const gguf_context* g, const char* key, std::string& out);
int gguf_read_string_array(const gguf_context* g, const char* key, std::vector<std::string>& out);
int gguf_read_i32_array(const gguf_context* g, const char* key, std::vector<int32_t>& out);
// Numeric array of the given GGUF element type (GGUF_TYPE_FLOAT32 or GGUF_TYPE_INT32).
int gguf_try_number_array(const gguf_context* g, const char* key, gguf_type element, std::vector<float>* f32,
                          std::vector<int32_t>* i32);

// A required array of u32 or i32 elements: "%s: missing required KV %s", "%s: KV %s is not an array" or
// "%s: KV %s array element type is not u32/i32 (got %d)" and 4; 1 without a reader.
transcribe_status gguf_require_u32_array(const gguf_context* g, const char* key, const char* label,
                                         std::vector<int32_t>& out);
inline transcribe_status gguf_require_u32_array(const gguf_context* g, Key k, const char* label,
                                                std::vector<int32_t>& out) {
  return gguf_require_u32_array(g, key_name(k), label, out);
}

// Shared keys: the three capability flags, and the language lists.
transcribe_status gguf_read_capabilities(const gguf_context* g, CapabilityBlock& caps);
transcribe_status gguf_read_languages(const gguf_context* g, transcribe_model* model);

// The same readers by table key.
inline transcribe_status gguf_require_u32(const gguf_context* g, Key k, const char* label, uint32_t& out) {
  return gguf_require_u32(g, key_name(k), label, out);
}
inline transcribe_status gguf_require_f32(const gguf_context* g, Key k, const char* label, float& out) {
  return gguf_require_f32(g, key_name(k), label, out);
}
inline transcribe_status gguf_require_string(const gguf_context* g, Key k, const char* label, std::string& out) {
  return gguf_require_string(g, key_name(k), label, out);
}
inline transcribe_status gguf_optional_bool(const gguf_context* g, Key k, const char* label, uint8_t def,
                                            uint8_t& out) {
  return gguf_optional_bool(g, key_name(k), label, def, out);
}
inline transcribe_status gguf_optional_i32(const gguf_context* g, Key k, const char* label, int32_t def, int32_t& out) {
  return gguf_optional_i32(g, key_name(k), label, def, out);
}
inline transcribe_status gguf_optional_string(const gguf_context* g, Key k, const char* label, const std::string& def,
                                              std::string& out) {
  return gguf_optional_string(g, key_name(k), label, def, out);
}
inline transcribe_status gguf_optional_u32(const gguf_context* g, Key k, const char* label, uint32_t def,
                                           uint32_t& out) {
  return gguf_optional_u32(g, key_name(k), label, def, out);
}
inline transcribe_status gguf_optional_f32(const gguf_context* g, Key k, const char* label, float def, float& out) {
  return gguf_optional_f32(g, key_name(k), label, def, out);
}
inline int gguf_try_u32(const gguf_context* g, Key k, uint32_t& out) { return gguf_try_u32(g, key_name(k), out); }
inline int gguf_try_int(const gguf_context* g, Key k, int32_t& out) { return gguf_try_int(g, key_name(k), out); }
inline int gguf_try_f32(const gguf_context* g, Key k, float& out) { return gguf_try_f32(g, key_name(k), out); }
inline int gguf_try_string(const gguf_context* g, Key k, std::string& out) {
  return gguf_try_string(g, key_name(k), out);
}
inline int gguf_read_string_array(const gguf_context* g, Key k, std::vector<std::string>& out) {
  return gguf_read_string_array(g, key_name(k), out);
}
inline int gguf_read_i32_array(const gguf_context* g, Key k, std::vector<int32_t>& out) {
  return gguf_read_i32_array(g, key_name(k), out);
}
inline int gguf_try_number_array(const gguf_context* g, Key k, gguf_type element, std::vector<float>* f32,
                                 std::vector<int32_t>* i32) {
  return gguf_try_number_array(g, key_name(k), element, f32, i32);
}
// One required key and where its value goes: a UINT32 key into an int32_t (values past INT32_MAX turn
// negative, for the family's range checks to refuse), a FLOAT32 key into a float, a STRING key into a string.
// A row may also stand for rows several families read in the same order among their own: they are read in its
// place. Such a row points into `rows`, so it lives no longer than the call it is written in.
struct RequiredKey {
  RequiredKey(Key k, int32_t* dst) : key(k), u32(dst) {}
  RequiredKey(Key k, float* dst) : key(k), f32(dst) {}
  RequiredKey(Key k, std::string* dst) : key(k), text(dst) {}
  template <size_t N>
  RequiredKey(const std::array<RequiredKey, N>& rows) : group(rows) {}
  Key key = Key::Count;
  int32_t* u32 = nullptr;
  float* f32 = nullptr;
  std::string* text = nullptr;
  std::span<const RequiredKey> group;
};

// Reads the keys in the order given; the first missing or mistyped one is logged as a required reader
// logs it and gives TRANSCRIBE_ERR_GGUF.
transcribe_status gguf_require_all(const gguf_context* g, const char* label, std::initializer_list<RequiredKey> keys);

// A front end's framing as a model file gives it (stt.frontend.num_mels ... normalize).
struct MelFramingFields {
  int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize;
};

// The shared mel front end's fields: the framing, then dither ... f_max.
struct MelFrontendFields : MelFramingFields {
  float dither = 0.0f, pre_emphasis = 0.0f, f_min = 0.0f, f_max = 0.0f;
};

// The first eight keys of a front end's framing (type ... normalize), required in their fixed order; `type` is
// the family's field for its kind.
inline transcribe_status gguf_require_frontend_framing(const gguf_context* g, const char* label, std::string& type,
                                                       MelFramingFields& hp) {
  return gguf_require_all(g, label,
                          {{Key::FrontendType, &type},
                           {Key::FrontendNumMels, &hp.num_mels},
                           {Key::FrontendSampleRate, &hp.sample_rate},
                           {Key::FrontendNFft, &hp.n_fft},
                           {Key::FrontendWinLength, &hp.win_length},
                           {Key::FrontendHopLength, &hp.hop_length},
                           {Key::FrontendWindow, &hp.window},
                           {Key::FrontendNormalize, &hp.normalize}});
}

// The twelve keys of the shared mel front end, required in their fixed order: the framing above, then
// dither ... f_max.
inline transcribe_status gguf_require_mel_frontend(const gguf_context* g, const char* label, std::string& type,
                                                   MelFrontendFields& hp) {
  if (transcribe_status st = gguf_require_frontend_framing(g, label, type, hp); st != TRANSCRIBE_OK) return st;
  return gguf_require_all(g, label,
                          {{Key::FrontendDither, &hp.dither},
                           {Key::FrontendPreEmphasis, &hp.pre_emphasis},
                           {Key::FrontendFMin, &hp.f_min},
                           {Key::FrontendFMax, &hp.f_max}});
}

// The front end's kind and framing sizes where a family's file gives the rate first: type, sample_rate,
// num_mels, n_fft, win_length, hop_length (a row group for gguf_require_all).
inline std::array<RequiredKey, 6> frontend_rate_first_rows(std::string& type, MelFramingFields& hp) {
  return {{{Key::FrontendType, &type},
           {Key::FrontendSampleRate, &hp.sample_rate},
           {Key::FrontendNumMels, &hp.num_mels},
           {Key::FrontendNFft, &hp.n_fft},
           {Key::FrontendWinLength, &hp.win_length},
           {Key::FrontendHopLength, &hp.hop_length}}};
}

inline bool gguf_has_key(const gguf_context* g, Key k) { return g != nullptr && gguf_find_key(g, key_name(k)) >= 0; }

// One key of a family's hyper-parameters, in the order the family reads them: required as a RequiredKey is
// (or a required u32 array), or optional with its default. An optional UINT32 key lands in an int32_t.
// A default is taken when the row is made, so a default that depends on an earlier key needs a later call.
// A `rows` row stands for a group of rows (a shared reader's), read in its place.
struct KeyRead {
  enum class Kind : uint8_t { Required, RequiredArray, OptionalFlag, OptionalU32, OptionalF32, OptionalText, Rows };
  KeyRead(Key k, int32_t* dst) : kind(Kind::Required), key(k), i32(dst) {}
  KeyRead(Key k, float* dst) : kind(Kind::Required), key(k), f32(dst) {}
  KeyRead(Key k, std::string* dst) : kind(Kind::Required), key(k), text(dst) {}
  KeyRead(Key k, std::vector<int32_t>* dst) : kind(Kind::RequiredArray), key(k), array(dst) {}
  static KeyRead optional(Key k, uint8_t* dst, uint8_t def);
  static KeyRead optional(Key k, int32_t* dst, int32_t def);
  static KeyRead optional(Key k, float* dst, float def);
  static KeyRead optional(Key k, std::string* dst, const char* def);
  static KeyRead rows(std::span<const KeyRead> group);

  Kind kind;
  Key key;
  int32_t* i32 = nullptr;
  float* f32 = nullptr;
  std::string* text = nullptr;
  std::vector<int32_t>* array = nullptr;
  uint8_t* flag = nullptr;
  int32_t def_i32 = 0;
  float def_f32 = 0.0f;
  uint8_t def_flag = 0;
  const char* def_text = "";
  std::span<const KeyRead> group;
};

// Reads the rows in order through the readers above (same messages); the first failure's status is given.
transcribe_status gguf_read_all(const gguf_context* g, const char* label, std::initializer_list<KeyRead> keys);

// The sizes of a conformer encoder as the NeMo-style files give them (the FastConformer's and the conformer
// encoder-decoders'); each family stores them under its own prefix.
struct ConformerEncoderSizes {
  int32_t n_layers = 0, d_model = 0, n_heads = 0, d_ff = 0, conv_kernel = 0;
  int32_t subsampling_factor = 0, subsampling_channels = 0, pos_emb_max_len = 0;
};

// A family's keys for those sizes, and for the bias switch read after them.
struct ConformerEncoderKeys {
  Key n_layers, d_model, n_heads, d_ff, conv_kernel, subsampling_factor, subsampling_channels, pos_emb_max_len,
      use_bias;
  uint8_t use_bias_default;
};

// The sizes in the order above, then the optional bias switch into `hp.use_bias`; the first missing or
// mistyped key refuses.
template <class H>
transcribe_status gguf_require_conformer(const gguf_context* g, const char* label, const ConformerEncoderKeys& k,
                                         H& hp) {
  ConformerEncoderSizes& sizes = hp;
  if (transcribe_status st = gguf_require_all(g, label,
                                              {{k.n_layers, &sizes.n_layers},
                                               {k.d_model, &sizes.d_model},
                                               {k.n_heads, &sizes.n_heads},
                                               {k.d_ff, &sizes.d_ff},
                                               {k.conv_kernel, &sizes.conv_kernel},
                                               {k.subsampling_factor, &sizes.subsampling_factor},
                                               {k.subsampling_channels, &sizes.subsampling_channels},
                                               {k.pos_emb_max_len, &sizes.pos_emb_max_len}});
      st != TRANSCRIBE_OK)
    return st;
  return gguf_optional_bool(g, k.use_bias, label, k.use_bias_default, hp.use_bias);
}

}  // namespace transcribe
