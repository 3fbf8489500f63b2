/* Compiles the interface as C and calls every function once on NULL handles. */
#include <stdio.h>
#include <string.h>

#include "transcribe.h"

static int failures = 0;
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

static void on_log(int level, const char* text, void* user_data) {
  (void)level;
  (void)text;
  (void)user_data;
}

int main(int argc, char** argv) {
  transcribe_model_params mp;
  transcribe_capabilities caps;
  transcribe_device_info dev;
  transcribe_session_params sp;
  transcribe_run_params rp;
  transcribe_stream_params stp;
  transcribe_stream_update up;
  transcribe_stream_snapshot snap;
  transcribe_token_info tok;
  transcribe_word_info word;
  transcribe_segment_info seg;
  transcribe_speaker_turn_info turn;
  transcribe_timings tim;
  transcribe_vad_session_params vsp;
  transcribe_vad_params vp;
  transcribe_vad_result vr;
  transcribe_vad_segment_info vs;
  transcribe_langid_params lp;
  transcribe_langid_result lr;
  transcribe_langid_label ll;
  transcribe_model* model = NULL;
  transcribe_session* session = NULL;
  transcribe_vad_session* vad = NULL;
  transcribe_langid_session* langid = NULL;
  float pcm[16] = {0};
  int s;

  /* With --version it prints the library's version text, for comparison with the pkg-config file's. */
  if (argc > 1 && strcmp(argv[1], "--version") == 0) {
    printf("%s\n", transcribe_version());
    return 0;
  }
  transcribe_log_set_callback(on_log, NULL);
  CHECK(strcmp(transcribe_version(), "0.4.1") == 0);
  CHECK(strcmp(transcribe_version(), TRANSCRIBE_VERSION) == 0);
  for (s = 0; s <= 21; ++s) CHECK(transcribe_status_name((transcribe_status)s) != NULL);
  CHECK(strcmp(transcribe_status_name((transcribe_status)22), "unknown status") == 0);

  transcribe_info32_init(&mp);
  transcribe_capabilities_init(&caps);
  transcribe_info64_init(&dev);
  transcribe_session_params_init(&sp);
  transcribe_run_params_init(&rp);
  transcribe_session_params_init(&stp);
  transcribe_segment_init(&up);
  transcribe_info64_init(&snap);
  transcribe_segment_init(&tok);
  transcribe_segment_init(&word);
  transcribe_capabilities_init(&seg);
  transcribe_info32_init(&turn);
  transcribe_session_params_init(&tim);
  transcribe_langid_result_init(&vsp);
  transcribe_vad_params_init(&vp);
  transcribe_info32_init(&vr);
  transcribe_session_params_init(&vs);
  transcribe_session_params_init(&lp);
  transcribe_langid_result_init(&lr);
  transcribe_langid_label_init(&ll);
  CHECK(rp.struct_size == 104 && rp.timestamps == 1 && rp.speculative_tokens == -1);

  CHECK(transcribe_model_load_file("/nonexistent/model.gguf", &mp, &model) == TRANSCRIBE_ERR_FILE_NOT_FOUND);
  CHECK(model == NULL);
  transcribe_model_free(NULL);
  CHECK(transcribe_model_device(NULL) == NULL);
  CHECK(strcmp(transcribe_model_backend_name(NULL), "") == 0);
  CHECK(transcribe_model_capabilities(NULL, &caps) == TRANSCRIBE_ERR_INVALID_ARG);
  CHECK(transcribe_model_supports(NULL, TRANSCRIBE_FEATURE_VOCABULARY) == 0);
  CHECK(transcribe_model_accepts_ext(NULL, 0, TRANSCRIBE_TAG('P', 'K', 'V', 'B')) == 0);
  CHECK(transcribe_device_get_info(NULL, &dev) == TRANSCRIBE_ERR_INVALID_ARG);

  CHECK(transcribe_session_init(NULL, &sp, &session) == TRANSCRIBE_ERR_INVALID_ARG);
  transcribe_session_free(NULL);
  transcribe_session_set_abort(NULL, NULL, NULL);
  CHECK(transcribe_run(NULL, pcm, 16, &rp) == TRANSCRIBE_ERR_INVALID_ARG);
  CHECK(strcmp(transcribe_result_text(NULL), "") == 0);
  CHECK(strcmp(transcribe_result_raw_text(NULL), "") == 0);
  CHECK(strcmp(transcribe_result_language(NULL), "") == 0);
  CHECK(transcribe_result_timestamps(NULL) == 0);
  CHECK(transcribe_result_token_count(NULL) == 0);
  CHECK(transcribe_result_word_count(NULL) == 0);
  CHECK(transcribe_result_segment_count(NULL) == 0);
  CHECK(transcribe_result_speaker_turn_count(NULL) == 0);
  CHECK(transcribe_result_token(NULL, 0, &tok) == TRANSCRIBE_OK);
  CHECK(transcribe_result_word(NULL, 0, &word) == TRANSCRIBE_OK);
  CHECK(transcribe_result_segment(NULL, 0, &seg) == TRANSCRIBE_OK);
  CHECK(transcribe_result_speaker_turn(NULL, 0, &turn) == TRANSCRIBE_OK);
  CHECK(transcribe_result_timings(NULL, &tim) == TRANSCRIBE_ERR_INVALID_ARG);

  CHECK(transcribe_stream_begin(NULL, &rp, &stp) == TRANSCRIBE_ERR_INVALID_ARG);
  CHECK(transcribe_stream_feed(NULL, pcm, 16, &up) == TRANSCRIBE_ERR_INVALID_ARG);
  CHECK(transcribe_stream_finalize(NULL, &up) == TRANSCRIBE_ERR_INVALID_ARG);
  transcribe_stream_reset(NULL);
  CHECK(transcribe_stream_state(NULL) == TRANSCRIBE_STREAM_IDLE);
  CHECK(transcribe_stream_text(NULL, &snap) == TRANSCRIBE_OK);

  CHECK(transcribe_langid_session_init(NULL, &vsp, &langid) == TRANSCRIBE_ERR_INVALID_ARG);
  transcribe_langid_session_free(NULL);
  CHECK(transcribe_langid_run(NULL, pcm, 16, &lp) == TRANSCRIBE_ERR_INVALID_ARG);
  CHECK(transcribe_langid_result_info(NULL, &lr) == TRANSCRIBE_ERR_INVALID_ARG);
  CHECK(transcribe_langid_label_info(NULL, 0, &ll) == TRANSCRIBE_OK);

  CHECK(transcribe_vad_session_init(NULL, &vsp, &vad) == TRANSCRIBE_ERR_INVALID_ARG);
  transcribe_vad_session_free(NULL);
  CHECK(transcribe_vad_run(NULL, pcm, 16, &vp) == TRANSCRIBE_ERR_INVALID_ARG);
  CHECK(transcribe_vad_result_info(NULL, &vr) == TRANSCRIBE_ERR_INVALID_ARG);
  CHECK(transcribe_vad_segment(NULL, 0, &vs) == TRANSCRIBE_OK);
  CHECK(transcribe_vad_probs(NULL) == NULL);

  if (failures == 0) printf("transcribe C interface: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
