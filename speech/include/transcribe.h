/*
 * transcribe: on-device speech recognition, voice activity and spoken-language identification over
 * GGUF model files.
 *
 * The interface is plain C. Handles are opaque; every handle made by a function here is released by
 * its free function. Records the caller owns begin with a 64-bit `struct_size` that the caller sets to
 * the size of the record it knows (fill it with the record's default initialiser). Records only grow at
 * their end: the library reads or writes no byte past `struct_size`, and a record smaller than its
 * minimum size is refused with TRANSCRIBE_ERR_STRUCT_SIZE.
 *
 * Threads: a loaded model is read-only and may serve sessions on several threads; one session serves
 * one thread at a time. The log callback is process-wide: set it once, before other calls.
 *
 * No exception ever leaves a function of this interface.
 */
#ifndef TRANSCRIBE_H
#define TRANSCRIBE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TRANSCRIBE_VERSION "0.4.1"

/* Result of every function that can fail. The text of each is given by transcribe_status_name(). */
typedef enum transcribe_status {
  TRANSCRIBE_OK = 0,                        /* "ok" */
  TRANSCRIBE_ERR_INVALID_ARG = 1,           /* "invalid argument": NULL handle or buffer, value out of
                                                 range, call in the wrong state */
  TRANSCRIBE_ERR_NOT_IMPLEMENTED = 2,       /* "not implemented": the model's family lacks the
                                                 operation, or claims a role it has no hooks for */
  TRANSCRIBE_ERR_FILE_NOT_FOUND = 3,        /* "file not found": the model path does not exist */
  TRANSCRIBE_ERR_GGUF = 4,                  /* "gguf load error": the file cannot be opened, read or
                                                 parsed, or a required key is missing or mistyped */
  TRANSCRIBE_ERR_UNSUPPORTED_ARCH = 5,      /* "unsupported architecture": no family of that name */
  TRANSCRIBE_ERR_UNSUPPORTED_VARIANT = 6,   /* "unsupported variant": a family refused the variant */
  TRANSCRIBE_ERR_OUT_OF_MEMORY = 7,         /* "out of memory" */
  TRANSCRIBE_ERR_BACKEND = 8,               /* "backend error": a tensor-backend failure, or any other
                                                 failure caught at the interface */
  TRANSCRIBE_ERR_SAMPLE_RATE = 9,           /* "sample rate mismatch" (returned by families) */
  TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE = 10, /* "unsupported language" */
  TRANSCRIBE_ERR_UNSUPPORTED_TASK = 11,     /* "unsupported task" */
  TRANSCRIBE_ERR_TIMESTAMPS = 12,           /* "unsupported timestamp granularity": finer than the
                                                 model gives */
  TRANSCRIBE_ERR_ABORTED = 13,              /* "aborted by callback" */
  TRANSCRIBE_ERR_STRUCT_SIZE = 14,          /* "caller-owned struct missing or has bad struct_size" */
  TRANSCRIBE_ERR_PNC_RESERVED = 15,         /* reserved; never returned */
  TRANSCRIBE_ERR_ITN_RESERVED = 16,         /* reserved; never returned */
  TRANSCRIBE_ERR_AUDIO_TOO_LONG = 17,       /* "input audio too long for model context" */
  TRANSCRIBE_ERR_TRUNCATED = 18,            /* "output truncated: decode hit the context/generation cap
                                                 before end-of-stream"; the partial result is kept */
  TRANSCRIBE_ERR_REPETITION = 19,           /* "output repetition: decode stopped when the output began
                                                 repeating itself"; the result keeps one copy */
  TRANSCRIBE_ERR_WRONG_ROLE = 20,           /* "model does not serve the requested role" */
  TRANSCRIBE_ERR_AUDIO_TOO_SHORT = 21       /* "input audio too short" */
} transcribe_status;

/* Log levels passed to the log callback. The library logs at 1..4; 0 and 5 come only from ggml. */
enum {
  TRANSCRIBE_LOG_NONE = 0,
  TRANSCRIBE_LOG_INFO = 1,
  TRANSCRIBE_LOG_WARN = 2,
  TRANSCRIBE_LOG_ERROR = 3,
  TRANSCRIBE_LOG_DEBUG = 4,
  TRANSCRIBE_LOG_CONT = 5
};

/* Backend requests (transcribe_model_params.backend). The numbering is fixed. */
enum {
  TRANSCRIBE_BACKEND_AUTO = 0, /* best available device, CPU otherwise */
  TRANSCRIBE_BACKEND_CPU = 1,  /* CPU only, no accelerators */
  TRANSCRIBE_BACKEND_METAL = 2,
  TRANSCRIBE_BACKEND_VULKAN = 3,
  TRANSCRIBE_BACKEND_CPU_ACCEL = 4, /* CPU with the accelerator devices */
  TRANSCRIBE_BACKEND_CUDA = 5,
  TRANSCRIBE_BACKEND_ROCM = 6
};

/* Model roles. */
enum { TRANSCRIBE_ROLE_ASR = 1, TRANSCRIBE_ROLE_DIARIZE = 2, TRANSCRIBE_ROLE_LANGID = 4, TRANSCRIBE_ROLE_VAD = 8 };

/* Feature bits reported by transcribe_model_supports(). */
#define TRANSCRIBE_FEATURE_PNC (UINT64_C(1) << 4)
#define TRANSCRIBE_FEATURE_ITN (UINT64_C(1) << 5)
#define TRANSCRIBE_FEATURE_DIARIZATION (UINT64_C(1) << 6)
#define TRANSCRIBE_FEATURE_VOCABULARY (UINT64_C(1) << 7)
#define TRANSCRIBE_FEATURE_CONTEXT_PROMPT (UINT64_C(1) << 8)
#define TRANSCRIBE_FEATURE_INSTRUCT (UINT64_C(1) << 9)
#define TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX (UINT64_C(1) << 10)

/* Tasks, timestamp granularities and the on/off controls of a run. */
enum { TRANSCRIBE_TASK_TRANSCRIBE = 0, TRANSCRIBE_TASK_TRANSLATE = 1, TRANSCRIBE_TASK_INSTRUCT = 2 };
enum {
  TRANSCRIBE_TIMESTAMPS_NONE = 0,
  TRANSCRIBE_TIMESTAMPS_AUTO = 1,
  TRANSCRIBE_TIMESTAMPS_SEGMENT = 2,
  TRANSCRIBE_TIMESTAMPS_WORD = 3,
  TRANSCRIBE_TIMESTAMPS_TOKEN = 4
};
enum { TRANSCRIBE_CONTROL_DEFAULT = 0, TRANSCRIBE_CONTROL_OFF = 1, TRANSCRIBE_CONTROL_ON = 2 };

/* Stream states. */
enum {
  TRANSCRIBE_STREAM_IDLE = 0,
  TRANSCRIBE_STREAM_ACTIVE = 1,
  TRANSCRIBE_STREAM_FINALIZED = 2,
  TRANSCRIBE_STREAM_FAILED = 3
};

typedef struct transcribe_model transcribe_model;
typedef struct transcribe_session transcribe_session;
typedef struct transcribe_vad_session transcribe_vad_session;
typedef struct transcribe_langid_session transcribe_langid_session;
typedef struct transcribe_diarize_session transcribe_diarize_session;
typedef void* transcribe_device; /* a ggml device handle */

typedef void (*transcribe_log_callback)(int level, const char* text, void* user_data);
typedef bool (*transcribe_abort_callback)(void* user_data); /* true asks the call to stop */

/* ---- records (byte offsets in comments) --------------------------------------------------------- */

/* Model load parameters: full 32, minimum 24; transcribe_info32_init. */
typedef struct transcribe_model_params {
  uint64_t struct_size;     /* 0 */
  int32_t backend;          /* 8: a TRANSCRIBE_BACKEND_ value */
  int32_t pad0;             /* 12 */
  transcribe_device device; /* 16: device to load on, or NULL to choose by `backend` */
  uint8_t no_mmap;          /* 24: read the weights instead of mapping the file */
  uint8_t pad1[7];          /* 25 */
} transcribe_model_params;

/* Device information: full 64, minimum 32; transcribe_info64_init. Texts belong to ggml. */
typedef struct transcribe_device_info {
  uint64_t struct_size;    /* 0 */
  const char* name;        /* 8 */
  const char* description; /* 16 */
  const char* kind;        /* 24: cpu, metal, vulkan, cuda, rocm, sycl, accel, gpu or unknown */
  const char* device_id;   /* 32: may be NULL */
  uint64_t memory_total;   /* 40 */
  uint64_t memory_free;    /* 48 */
  int32_t type;            /* 56: 0 CPU, 1 GPU, 2 integrated GPU, 3 accelerator */
  int32_t reserved;        /* 60 */
} transcribe_device_info;

/* Capabilities of a speech-recognition model: full 56, minimum 31; transcribe_capabilities_init.
 * The pointers point into the model and live as long as it. */
typedef struct transcribe_capabilities {
  uint64_t struct_size;                /* 0 */
  int32_t sample_rate;                 /* 8 */
  int32_t n_languages;                 /* 12: 0 when the model does not restrict languages */
  const char* const* languages;        /* 16 */
  int32_t timestamps;                  /* 24: finest granularity: 0, 2, 3 or 4 */
  uint8_t lang_detect;                 /* 28 */
  uint8_t translate;                   /* 29 */
  uint8_t streaming;                   /* 30 */
  uint8_t pad0;                        /* 31 */
  int64_t max_audio_ms;                /* 32: 0 when not stated */
  int32_t n_target_languages;          /* 40 */
  int32_t pad1;                        /* 44 */
  const char* const* target_languages; /* 48 */
} transcribe_capabilities;

/* Session parameters: full 24, minimum 16; transcribe_session_params_init. */
typedef struct transcribe_session_params {
  uint64_t struct_size; /* 0 */
  int32_t n_threads;    /* 8: 0 lets the library choose */
  int32_t kv_type;      /* 12: 0 family default, 1 F32, 2 F16 */
  int32_t n_ctx;        /* 16: decoder context in tokens, 0 family default (read from 20 bytes on) */
  int32_t pad0;         /* 20 */
} transcribe_session_params;

/* Run parameters: full 104, minimum 68; transcribe_run_params_init (timestamps 1, speculative -1). */
typedef struct transcribe_run_params {
  uint64_t struct_size;          /* 0 */
  int32_t task;                  /* 8: TRANSCRIBE_TASK_ */
  int32_t timestamps;            /* 12: TRANSCRIBE_TIMESTAMPS_ */
  int32_t pnc;                   /* 16: TRANSCRIBE_CONTROL_ */
  int32_t itn;                   /* 20 */
  int32_t diarize;               /* 24 */
  int32_t pad0;                  /* 28 */
  const char* language;          /* 32: NULL lets the model decide */
  const char* target_language;   /* 40 */
  uint8_t keep_special_tokens;   /* 48 */
  uint8_t pad1[7];               /* 49 */
  const void* ext;               /* 56: family extension record (transcribe_ext_header first) */
  int32_t speculative_tokens;    /* 64: -1 family default */
  int32_t pad2;                  /* 68 */
  const char* const* vocabulary; /* 72: terms to favour */
  int32_t n_vocabulary;          /* 80 */
  int32_t pad3;                  /* 84 */
  const char* prompt;            /* 88: context prompt, or the instruction of TASK_INSTRUCT */
  const char* transcript_prefix; /* 96 */
} transcribe_run_params;

/* Common head of every family extension record. */
typedef struct transcribe_ext_header {
  uint64_t struct_size; /* 0: at least 16 */
  uint32_t tag;         /* 8: four ASCII letters, the first in the lowest byte */
  uint32_t reserved;    /* 12 */
} transcribe_ext_header;

#define TRANSCRIBE_TAG(a, b, c, d)                                                           \
  ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | \
   ((uint32_t)(uint8_t)(d) << 24))

/* Whisper run extension (tag "WHRN"), 80 bytes; transcribe_whisper_run_ext_init writes the defaults. */
enum { TRANSCRIBE_WHISPER_PROMPT_FIRST_SEGMENT = 0, TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS = 1 };
typedef struct transcribe_whisper_run_ext {
  uint64_t struct_size;              /* 0: 80 */
  uint32_t tag;                      /* 8: TRANSCRIBE_TAG('W','H','R','N') */
  uint32_t reserved;                 /* 12 */
  const char* initial_prompt;        /* 16: text placed before the first window (or every window) */
  const int32_t* prompt_tokens;      /* 24: the prompt as token ids; wins over initial_prompt */
  uint64_t n_prompt_tokens;          /* 32 */
  int32_t prompt_condition;          /* 40: TRANSCRIBE_WHISPER_PROMPT_ */
  uint8_t condition_on_prev_tokens;  /* 44: condition each window on the text of earlier windows */
  uint8_t pad0[3];                   /* 45 */
  int32_t max_prompt_tokens;         /* 48: 223; below 1 means text context / 2 - 1 */
  float temperature;                 /* 52: 0 */
  float temperature_increment;       /* 56: 0.2; 0 or less disables the fallback */
  float compression_ratio_threshold; /* 60: 2.4 */
  float logprob_threshold;           /* 64: -1 */
  float no_speech_threshold;         /* 68: 0.6 */
  uint32_t seed;                     /* 72: 0 draws one from the system's random device */
  float max_initial_timestamp;       /* 76: 1.0 s; negative, infinite or NaN means no limit */
} transcribe_whisper_run_ext;

/* Streaming moonshine stream extension (tag "MSST"), 24 bytes;
 * transcribe_moonshine_streaming_stream_ext_init writes the defaults. */
typedef struct transcribe_moonshine_streaming_stream_ext {
  uint64_t struct_size;       /* 0: 24 */
  uint32_t tag;               /* 8: TRANSCRIBE_TAG('M','S','S','T') */
  uint32_t reserved;          /* 12: 0 */
  int32_t decode_interval_ms; /* 16: newly encoded audio between decodes; -1 means 240, 0 every encoder
                                 frame; below -1 is refused */
  int32_t reserved2;          /* 20: 0, not read */
} transcribe_moonshine_streaming_stream_ext;

/* Realtime voxtral stream extension (tag "VRST"), 24 bytes;
 * transcribe_voxtral_realtime_stream_ext_init writes the defaults. */
typedef struct transcribe_voxtral_realtime_stream_ext {
  uint64_t struct_size;     /* 0: 24 */
  uint32_t tag;             /* 8: TRANSCRIBE_TAG('V','R','S','T') */
  uint32_t reserved;        /* 12: 0 */
  int32_t num_delay_tokens; /* 16: transcript delay in audio tokens: -1 (the model's default), 1..15 or 30 */
  int32_t step_interval_ms; /* 20: new audio that triggers a stream step; -1 means 1000, 0 every feed; below -1
                               is refused */
} transcribe_voxtral_realtime_stream_ext;

/* Stream parameters: full 24, minimum 16; transcribe_session_params_init. */
typedef struct transcribe_stream_params {
  uint64_t struct_size; /* 0 */
  const void* ext;      /* 8: family stream extension record */
  int32_t mode;         /* 16: 0, 1 (commit only at finalize) or 2; read from 20 bytes on */
  uint32_t history;     /* 20: texts that must agree before committing, 0 means 3, at most 32 */
} transcribe_stream_params;

/* Stream update, written by feed and finalize: full 48, minimum 40; transcribe_segment_init. */
typedef struct transcribe_stream_update {
  uint64_t struct_size;      /* 0 */
  uint8_t changed;           /* 8 */
  uint8_t final;             /* 9 */
  uint8_t pad0[2];           /* 10 */
  int32_t revision;          /* 12 */
  int64_t audio_ms;          /* 16 */
  int64_t committed_ms;      /* 24 */
  int64_t pending_ms;        /* 32 */
  uint8_t committed_changed; /* 40 (written from 41 bytes on) */
  uint8_t tentative_changed; /* 41 (written from 42 bytes on) */
  uint8_t pad1[6];           /* 42 */
} transcribe_stream_update;

/* Stream snapshot: 64 bytes; transcribe_info64_init. Texts belong to the session. */
typedef struct transcribe_stream_snapshot {
  uint64_t struct_size;   /* 0 */
  const char* text;       /* 8 */
  uint64_t text_len;      /* 16 */
  const char* committed;  /* 24 */
  uint64_t committed_len; /* 32 */
  const char* tentative;  /* 40 */
  uint64_t tentative_len; /* 48 */
  uint64_t stable_len;    /* 56 */
} transcribe_stream_snapshot;

/* Result records. Times are milliseconds from the start of the run's audio. */
typedef struct transcribe_token_info { /* 48; transcribe_segment_init */
  uint64_t struct_size;                /* 0 */
  int32_t id;                          /* 8 */
  float p;                             /* 12 */
  int64_t start_ms;                    /* 16 */
  int64_t end_ms;                      /* 24 */
  int32_t segment;                     /* 32 */
  int32_t word;                        /* 36 */
  const char* text;                    /* 40 */
} transcribe_token_info;

typedef struct transcribe_word_info { /* 48; transcribe_segment_init */
  uint64_t struct_size;               /* 0 */
  int64_t start_ms;                   /* 8 */
  int64_t end_ms;                     /* 16 */
  int32_t segment;                    /* 24 */
  int32_t first_token;                /* 28 */
  int32_t n_tokens;                   /* 32 */
  int32_t reserved;                   /* 36 */
  const char* text;                   /* 40 */
} transcribe_word_info;

typedef struct transcribe_segment_info { /* 56, minimum 48; transcribe_capabilities_init */
  uint64_t struct_size;                  /* 0 */
  int64_t start_ms;                      /* 8 */
  int64_t end_ms;                        /* 16 */
  int32_t first_word;                    /* 24 */
  int32_t n_words;                       /* 28 */
  int32_t first_token;                   /* 32 */
  int32_t n_tokens;                      /* 36 */
  const char* text;                      /* 40 */
  int32_t speaker;                       /* 48: 0 none, speakers from 1 */
  int32_t reserved;                      /* 52 */
} transcribe_segment_info;

typedef struct transcribe_speaker_turn_info { /* 32; transcribe_info32_init */
  uint64_t struct_size;                       /* 0 */
  int64_t start_ms;                           /* 8 */
  int64_t end_ms;                             /* 16 */
  int32_t speaker;                            /* 24 */
  float confidence;                           /* 28: NaN when not computed */
} transcribe_speaker_turn_info;

typedef struct transcribe_timings { /* 24; transcribe_session_params_init */
  uint64_t struct_size;             /* 0 */
  float load_ms;                    /* 8 */
  float frontend_ms;                /* 12 */
  float encoder_ms;                 /* 16 */
  float decoder_ms;                 /* 20 */
} transcribe_timings;

/* Voice activity. */
typedef struct transcribe_vad_session_params { /* 16, minimum 12; transcribe_langid_result_init */
  uint64_t struct_size;                        /* 0 */
  int32_t n_threads;                           /* 8 */
  int32_t pad0;                                /* 12 */
} transcribe_vad_session_params;

typedef struct transcribe_vad_params { /* 40; transcribe_vad_params_init */
  uint64_t struct_size;                /* 0 */
  double threshold;                    /* 8: 0.5 */
  double neg_threshold;                /* 16: -1 means max(threshold - 0.15, 0.01) */
  int32_t min_speech_ms;               /* 24: 250 */
  int32_t min_silence_ms;              /* 28: 100 */
  int32_t speech_pad_ms;               /* 32: 30 */
  int32_t max_speech_ms;               /* 36: 0, no limit */
} transcribe_vad_params;

typedef struct transcribe_vad_result { /* 32, minimum 28; transcribe_info32_init */
  uint64_t struct_size;                /* 0 */
  int32_t n_probs;                     /* 8 */
  int32_t reserved0;                   /* 12 */
  int64_t reserved1;                   /* 16 */
  int32_t n_segments;                  /* 24 */
  int32_t reserved2;                   /* 28 */
} transcribe_vad_result;

typedef struct transcribe_vad_segment_info { /* 24; transcribe_session_params_init */
  uint64_t struct_size;                      /* 0 */
  int64_t start;                             /* 8: first sample */
  int64_t end;                               /* 16: sample after the segment */
} transcribe_vad_segment_info;

/* Language identification. */
typedef transcribe_vad_session_params transcribe_langid_session_params;

typedef struct transcribe_langid_params { /* 24, minimum 20; transcribe_session_params_init */
  uint64_t struct_size;                   /* 0 */
  const char* const* allowed;             /* 8: allowed codes or aliases, NULL for all labels */
  int32_t n_allowed;                      /* 16 */
  int32_t pad0;                           /* 20 */
} transcribe_langid_params;

typedef struct transcribe_langid_result { /* 16; transcribe_langid_result_init */
  uint64_t struct_size;                   /* 0 */
  uint32_t n_results;                     /* 8 */
  float allowed_mass;                     /* 12 */
} transcribe_langid_result;

typedef struct transcribe_langid_label { /* 40; transcribe_langid_label_init */
  uint64_t struct_size;                  /* 0 */
  int32_t label;                         /* 8 */
  int32_t reserved;                      /* 12 */
  const char* code;                      /* 16 */
  const char* name;                      /* 24 */
  float prob;                            /* 32 */
  float logit;                           /* 36 */
} transcribe_langid_label;

/* Speaker diarization. */
typedef transcribe_vad_session_params transcribe_diarize_session_params;

typedef struct transcribe_diarize_params { /* 16; transcribe_langid_result_init */
  uint64_t struct_size;                    /* 0 */
  const void* ext;                         /* 8: family extension record, NULL for the model's defaults */
} transcribe_diarize_params;

typedef struct transcribe_diarize_result { /* 24; transcribe_session_params_init */
  uint64_t struct_size;                    /* 0 */
  int32_t n_frames;                        /* 8 */
  int32_t n_speakers;                      /* 12: the width of every probability row */
  double frame_hop_ms;                     /* 16 */
} transcribe_diarize_result;

/* Sortformer diarize extension (tag "SFDR"), 24 bytes; zero it with transcribe_session_params_init and set
 * the tag. */
enum {
  TRANSCRIBE_SORTFORMER_LATENCY_MODEL = 0,
  TRANSCRIBE_SORTFORMER_LATENCY_VERY_HIGH = 1,
  TRANSCRIBE_SORTFORMER_LATENCY_HIGH = 2,
  TRANSCRIBE_SORTFORMER_LATENCY_LOW = 3
};
typedef struct transcribe_sortformer_diarize_ext {
  uint64_t struct_size;  /* 0: 24 */
  uint32_t tag;          /* 8: TRANSCRIBE_TAG('S','F','D','R') */
  uint32_t reserved;     /* 12 */
  uint32_t latency_mode; /* 16: TRANSCRIBE_SORTFORMER_LATENCY_ */
  uint32_t pad0;         /* 20 */
} transcribe_sortformer_diarize_ext;

/* ---- default initialisers: zero the full size, then store it in struct_size; NULL does nothing --- */
void transcribe_info32_init(void* record);                                /* 32 bytes */
void transcribe_info64_init(void* record);                                /* 64 bytes */
void transcribe_capabilities_init(void* record);                          /* 56 bytes */
void transcribe_session_params_init(void* record);                        /* 24 bytes */
void transcribe_segment_init(void* record);                               /* 48 bytes */
void transcribe_run_params_init(void* record);                            /* 104 bytes, timestamps 1, speculative -1 */
void transcribe_vad_params_init(void* record);                            /* 40 bytes with the VAD defaults */
void transcribe_langid_result_init(void* record);                         /* 16 bytes */
void transcribe_langid_label_init(void* record);                          /* 40 bytes */
void transcribe_whisper_run_ext_init(transcribe_whisper_run_ext* record); /* 80 bytes, the defaults above */
void transcribe_moonshine_streaming_stream_ext_init(transcribe_moonshine_streaming_stream_ext* record); /* 24 bytes */
void transcribe_voxtral_realtime_stream_ext_init(transcribe_voxtral_realtime_stream_ext* record);       /* 24 bytes */

/* ---- library ---------------------------------------------------------------------------------- */
const char* transcribe_version(void);                         /* "0.4.1" */
const char* transcribe_status_name(transcribe_status status); /* never NULL */
/* Replaces the log sink. Until the first call the library logs to standard error; a NULL callback
 * silences it (ggml's own messages included). */
void transcribe_log_set_callback(transcribe_log_callback callback, void* user_data);

/* ---- models ----------------------------------------------------------------------------------- */
/* Loads a GGUF (or legacy) model file. `params` may be NULL. `*out` is NULL on every failure.
 * 1 NULL out or path, bad backend; 3 missing path; 4 unreadable file; 5 unknown architecture;
 * 2 family without a load hook or with inconsistent roles; 7, 8 as they arise. */
transcribe_status transcribe_model_load_file(const char* path, const transcribe_model_params* params,
                                             transcribe_model** out);
void transcribe_model_free(transcribe_model* model); /* free its sessions first */
transcribe_device transcribe_model_device(const transcribe_model* model);
const char* transcribe_model_backend_name(const transcribe_model* model); /* "" for NULL */
/* 1 NULL argument, 14 record under 31 bytes, 20 model without the speech-recognition role. */
transcribe_status transcribe_model_capabilities(const transcribe_model* model, transcribe_capabilities* caps);
/* Non-zero when the model has the TRANSCRIBE_FEATURE_ bit(s). */
int transcribe_model_supports(const transcribe_model* model, uint64_t feature);
/* Non-zero when the model's family takes an extension record with this tag for record kind `kind`
 * (0 run, 1 stream, 2 diarization): a caller holding a record meant for one family asks before attaching it. */
int transcribe_model_accepts_ext(const transcribe_model* model, int32_t kind, uint32_t tag);
/* 1 NULL record or unknown device, 14 record under 32 bytes. */
transcribe_status transcribe_device_get_info(transcribe_device device, transcribe_device_info* info);

/* ---- sessions and runs ------------------------------------------------------------------------ */
/* 1 bad arguments, 14 small record, 20 model without the speech-recognition role, 2 no sessions. */
transcribe_status transcribe_session_init(transcribe_model* model, const transcribe_session_params* params,
                                          transcribe_session** out);
void transcribe_session_free(transcribe_session* session);
void transcribe_session_set_abort(transcribe_session* session, transcribe_abort_callback callback, void* user_data);
/* Offline transcription of 32-bit float mono samples at the model's rate. 1 bad input (NaN or
 * infinite samples, a stream active), 14 small record, 10 language, 11 task, 12 timestamps, 13 aborted,
 * 17, 18, 19 as the family reports. */
transcribe_status transcribe_run(transcribe_session* session, const float* samples, int32_t n_samples,
                                 const transcribe_run_params* params);
/* Several utterances on one session: one result per input, in input order, read with the batch accessors
 * below (index 0 .. count - 1). The run parameters apply to every utterance; a missing or empty utterance
 * gets status TRANSCRIBE_ERR_INVALID_ARG in its result; a non-finite sample anywhere refuses the call. */
transcribe_status transcribe_run_batch(transcribe_session* session, const float* const* samples,
                                       const int32_t* n_samples, int32_t n, const transcribe_run_params* params);
int32_t transcribe_batch_result_count(const transcribe_session* session);
/* TRANSCRIBE_ERR_INVALID_ARG for an index out of range. */
transcribe_status transcribe_batch_result_status(const transcribe_session* session, int32_t index);
const char* transcribe_batch_result_text(const transcribe_session* session, int32_t index);
const char* transcribe_batch_result_raw_text(const transcribe_session* session, int32_t index);
int32_t transcribe_batch_result_segment_count(const transcribe_session* session, int32_t index);

/* Results: texts live until the next run, stream call or free on the session. */
const char* transcribe_result_text(const transcribe_session* session);
const char* transcribe_result_raw_text(const transcribe_session* session);
const char* transcribe_result_language(const transcribe_session* session);
int32_t transcribe_result_timestamps(const transcribe_session* session);
int32_t transcribe_result_token_count(const transcribe_session* session);
int32_t transcribe_result_word_count(const transcribe_session* session);
int32_t transcribe_result_segment_count(const transcribe_session* session);
int32_t transcribe_result_speaker_turn_count(const transcribe_session* session);
/* Index accessors: 1 NULL record, 14 small record; an index out of range gives 0 and a cleared record. */
transcribe_status transcribe_result_token(const transcribe_session* session, int32_t index, transcribe_token_info* out);
transcribe_status transcribe_result_word(const transcribe_session* session, int32_t index, transcribe_word_info* out);
transcribe_status transcribe_result_segment(const transcribe_session* session, int32_t index,
                                            transcribe_segment_info* out);
transcribe_status transcribe_result_speaker_turn(const transcribe_session* session, int32_t index,
                                                 transcribe_speaker_turn_info* out);
transcribe_status transcribe_result_timings(const transcribe_session* session, transcribe_timings* out);

/* ---- streams ---------------------------------------------------------------------------------- */
/* 1 stream already active, transcript prefix, refused extension; 2 model without streaming; 11 task. */
transcribe_status transcribe_stream_begin(transcribe_session* session, const transcribe_run_params* params,
                                          const transcribe_stream_params* stream_params);
transcribe_status transcribe_stream_feed(transcribe_session* session, const float* samples, int32_t n_samples,
                                         transcribe_stream_update* update);
transcribe_status transcribe_stream_finalize(transcribe_session* session, transcribe_stream_update* update);
void transcribe_stream_reset(transcribe_session* session);
int32_t transcribe_stream_state(const transcribe_session* session); /* TRANSCRIBE_STREAM_ */
transcribe_status transcribe_stream_text(const transcribe_session* session, transcribe_stream_snapshot* out);

/* ---- language identification ------------------------------------------------------------------ */
transcribe_status transcribe_langid_session_init(transcribe_model* model,
                                                 const transcribe_langid_session_params* params,
                                                 transcribe_langid_session** out);
void transcribe_langid_session_free(transcribe_langid_session* session);
/* Uses at most the first 30 s (480000 samples) and needs at least 8000 (else 21); 10 unknown allowed
 * language. */
transcribe_status transcribe_langid_run(transcribe_langid_session* session, const float* samples, int32_t n_samples,
                                        const transcribe_langid_params* params);
transcribe_status transcribe_langid_result_info(const transcribe_langid_session* session,
                                                transcribe_langid_result* out);
transcribe_status transcribe_langid_label_info(const transcribe_langid_session* session, int32_t position,
                                               transcribe_langid_label* out);

/* ---- voice activity --------------------------------------------------------------------------- */
transcribe_status transcribe_vad_session_init(transcribe_model* model, const transcribe_vad_session_params* params,
                                              transcribe_vad_session** out);
void transcribe_vad_session_free(transcribe_vad_session* session);
transcribe_status transcribe_vad_run(transcribe_vad_session* session, const float* samples, int32_t n_samples,
                                     const transcribe_vad_params* params);
transcribe_status transcribe_vad_result_info(const transcribe_vad_session* session, transcribe_vad_result* out);
transcribe_status transcribe_vad_segment(const transcribe_vad_session* session, int32_t index,
                                         transcribe_vad_segment_info* out);
const float* transcribe_vad_probs(const transcribe_vad_session* session);

/* ---- speaker diarization ---------------------------------------------------------------------- */
/* 1 bad arguments, 14 small record, 20 model without the diarize role. */
transcribe_status transcribe_diarize_session_init(transcribe_model* model,
                                                  const transcribe_diarize_session_params* params,
                                                  transcribe_diarize_session** out);
void transcribe_diarize_session_free(transcribe_diarize_session* session);
void transcribe_diarize_session_set_abort(transcribe_diarize_session* session, transcribe_abort_callback callback,
                                          void* user_data);
/* Per-frame speaker probabilities of 32-bit float mono samples at the model's rate. `params` may be NULL.
 * 1 bad input (NaN or infinite samples) or refused extension, 14 small record, 13 aborted. */
transcribe_status transcribe_diarize_run(transcribe_diarize_session* session, const float* samples, int32_t n_samples,
                                         const transcribe_diarize_params* params);
/* 1 NULL argument, 14 record under 24 bytes; zero counts before the first successful run. */
transcribe_status transcribe_diarize_result_info(const transcribe_diarize_session* session,
                                                 transcribe_diarize_result* out);
/* n_frames rows of n_speakers probabilities, frame-major; NULL without a result. Lives until the next run. */
const float* transcribe_diarize_probs(const transcribe_diarize_session* session);

#ifdef __cplusplus
}
#endif

#endif /* TRANSCRIBE_H */
