// GigaAM's host decoders: greedy CTC over the linear head and greedy RNN-T over the LSTM predictor and the
// joint, then the session result with 40 ms per encoder frame.
#include <algorithm>
#include <cmath>
#include <string>

#include "core.h"
#include "dump.h"
#include "gigaam.h"
#include "run_loops.h"

namespace transcribe {
namespace gigaam {

namespace {

float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

struct JointWork {
  std::vector<float> pred_proj, hidden, logits;
};

// Argmax of the joint for up to `n` frames of encoder projections under one prediction output. The frames are
// scored in order and the batch ends at the first one that is not blank: the search moves on from that frame, so
// the later frames' scores would be thrown away (on the host every frame is its own product anyway).
void joint_batch(const GigaamHostDecoder& dec, const float* enc_proj, const float* g, int32_t n, int32_t p, int32_t j,
                 int32_t c, int32_t blank, JointWork& w, int32_t* best) {
  w.pred_proj.resize(static_cast<size_t>(j));
  w.hidden.resize(static_cast<size_t>(j));
  w.logits.resize(static_cast<size_t>(c));
  matvec_f32(dec.joint_pred_w.data(), dec.joint_pred_b.data(), g, j, p, w.pred_proj.data());
  for (int32_t f = 0; f < n; ++f) {
    const float* e = enc_proj + static_cast<size_t>(f) * j;
    for (int32_t i = 0; i < j; ++i) w.hidden[static_cast<size_t>(i)] = std::max(0.0f, e[i] + w.pred_proj[i]);
    matvec_f32(dec.joint_out_w.data(), dec.joint_out_b.empty() ? nullptr : dec.joint_out_b.data(), w.hidden.data(), c,
               j, w.logits.data());
    best[f] = argmax_f32(w.logits.data(), c);
    if (best[f] != blank) return;
  }
}

}  // namespace

void matvec_f32(const float* w, const float* b, const float* x, int32_t rows, int32_t cols, float* y) {
  for (int32_t i = 0; i < rows; ++i) {
    const float* row = w + static_cast<size_t>(i) * cols;
    float acc = b != nullptr ? b[i] : 0.0f;
    for (int32_t k = 0; k < cols; ++k) acc += row[k] * x[k];
    y[i] = acc;
  }
}

void lstm_cell_step(const float* x, const float* h, const float* c, const float* wx, const float* wh, const float* bias,
                    int32_t p, float* h_out, float* c_out, float* gates) {
  const int32_t rows = 4 * p;
  for (int32_t i = 0; i < rows; ++i) {
    const float* rx = wx + static_cast<size_t>(i) * p;
    const float* rh = wh + static_cast<size_t>(i) * p;
    float acc = bias[i];
    for (int32_t k = 0; k < p; ++k) acc += rx[k] * x[k] + rh[k] * h[k];
    gates[i] = acc;
  }
  for (int32_t k = 0; k < p; ++k) {
    const float in = sigmoid(gates[k]);
    const float f = sigmoid(gates[p + k]);
    const float g = std::tanh(gates[2 * p + k]);
    const float o = sigmoid(gates[3 * p + k]);
    c_out[k] = f * c[k] + in * g;
    h_out[k] = o * std::tanh(c_out[k]);
  }
}

transcribe_status gigaam_decode_ctc(const GigaamHostDecoder& dec, const GigaamHParams& hp, const float* rows, int32_t t,
                                    int32_t d, std::vector<int32_t>& ids, std::vector<int32_t>& frames) {
  ids.clear();
  frames.clear();
  const int32_t q = hp.head_n_classes;
  if (rows == nullptr || t < 1 || d < 1 || q < 1) return TRANSCRIBE_ERR_INVALID_ARG;
  if (dec.ctc_w.size() != static_cast<size_t>(d) * q || dec.ctc_b.size() != static_cast<size_t>(q)) {
    log_printf(kLogError,
               "gigaam decoder (ctc): host head shape mismatch (ctc_w=%zu expected=%d, ctc_b=%zu expected=%d)",
               dec.ctc_w.size(), d * q, dec.ctc_b.size(), q);
    return TRANSCRIBE_ERR_INVALID_ARG;
  }
  std::vector<float> logits(static_cast<size_t>(t) * q);
  for (int32_t f = 0; f < t; ++f) {
    matvec_f32(dec.ctc_w.data(), dec.ctc_b.data(), rows + static_cast<size_t>(f) * d, q, d,
               logits.data() + static_cast<size_t>(f) * q);
  }
  const int64_t shape[2] = {t, q};
  if (dump_enabled()) {
    dump_host_f32("ctc.logits.raw", logits.data(), static_cast<int64_t>(logits.size()), shape, 2,
                  "decoder.ctc.logits_raw");
  }
  for (int32_t f = 0; f < t; ++f) {
    float* v = logits.data() + static_cast<size_t>(f) * q;
    const float mx = *std::max_element(v, v + q);
    double sum = 0.0;
    for (int32_t k = 0; k < q; ++k) sum += std::exp(static_cast<double>(v[k] - mx));
    const auto norm = static_cast<float>(std::log(sum)) + mx;
    for (int32_t k = 0; k < q; ++k) v[k] -= norm;
  }
  if (dump_enabled()) {
    dump_host_f32("ctc.log_probs", logits.data(), static_cast<int64_t>(logits.size()), shape, 2,
                  "decoder.ctc.log_probs");
  }
  int32_t prev = -1;
  for (int32_t f = 0; f < t; ++f) {
    const int32_t k = argmax_f32(logits.data() + static_cast<size_t>(f) * q, q);
    if (k != prev && k != q - 1) {
      ids.push_back(k);
      frames.push_back(f);
    }
    prev = k;
  }
  return TRANSCRIBE_OK;
}

transcribe_status gigaam_decode_rnnt(const GigaamHostDecoder& dec, const GigaamHParams& hp, const float* rows,
                                     int32_t t, int32_t max_symbols, std::vector<int32_t>& ids,
                                     std::vector<int32_t>& frames) {
  ids.clear();
  frames.clear();
  const int32_t d = hp.d_model, p = hp.pred_hidden, j = hp.joint_hidden, c = hp.joint_n_classes;
  const int32_t blank = c - 1;
  if (rows == nullptr || t < 1) return TRANSCRIBE_OK;
  std::vector<float> enc_proj(static_cast<size_t>(t) * j);
  for (int32_t f = 0; f < t; ++f) {
    matvec_f32(dec.joint_enc_w.data(), dec.joint_enc_b.data(), rows + static_cast<size_t>(f) * d, j, d,
               enc_proj.data() + static_cast<size_t>(f) * j);
  }
  const auto pz = static_cast<size_t>(p);
  std::vector<float> h(pz, 0.0f), cs(pz, 0.0f), h2(pz, 0.0f), c2(pz, 0.0f), x(pz, 0.0f), gates(4 * pz);
  const float* wx = dec.lstm_wx[0].data();
  const float* wh = dec.lstm_wh[0].data();
  const float* bias = dec.lstm_bias[0].data();
  auto predict = [&](int32_t token) {
    if (token < 0) {
      std::fill(x.begin(), x.end(), 0.0f);
    } else {
      std::copy_n(dec.pred_embed.data() + static_cast<size_t>(token) * pz, pz, x.begin());
    }
    lstm_cell_step(x.data(), h.data(), cs.data(), wx, wh, bias, p, h2.data(), c2.data(), gates.data());
  };
  JointWork work;
  int32_t best[kJointBatch];
  int32_t f = 0;
  bool need_prediction = true;
  int32_t last = -1;
  while (f < t) {
    if (need_prediction) predict(last);
    const int32_t n = std::min(t - f, kJointBatch);
    joint_batch(dec, enc_proj.data() + static_cast<size_t>(f) * j, h2.data(), n, p, j, c, blank, work, best);
    int32_t i = 0;
    while (i < n && best[i] == blank) ++i;
    if (i == n) {
      f += n;
      need_prediction = false;
      continue;
    }
    const int32_t u = f + i;
    last = best[i];
    ids.push_back(last);
    frames.push_back(u);
    h.swap(h2);
    cs.swap(c2);
    int32_t symbols = 1;
    for (;;) {
      if (max_symbols > 0 && symbols >= max_symbols) {
        need_prediction = true;
        break;
      }
      predict(last);
      int32_t r = 0;
      joint_batch(dec, enc_proj.data() + static_cast<size_t>(u) * j, h2.data(), 1, p, j, c, blank, work, &r);
      if (r == blank) {
        need_prediction = false;
        break;
      }
      last = r;
      ids.push_back(r);
      frames.push_back(u);
      h.swap(h2);
      cs.swap(c2);
      ++symbols;
    }
    f = u + 1;
  }
  return TRANSCRIBE_OK;
}

transcribe_status gigaam_decode_and_assemble(GigaamSession* s, const GigaamModel* m, const float* rows, int32_t t,
                                             int32_t d, int32_t item) {
  const int64_t t0 = now_us();
  if (dump_enabled()) {
    std::string name = "dec.enc_out";
    if (item >= 0) name += ".b" + std::to_string(item);
    const int64_t shape[2] = {t, d};
    dump_host_f32(name.c_str(), rows, static_cast<int64_t>(t) * d, shape, 2, "decoder.enc_out");
  }
  std::vector<int32_t> ids, frames;
  const transcribe_status st = m->hp.head_kind == kHeadCtc
                                   ? gigaam_decode_ctc(m->host, m->hp, rows, t, d, ids, frames)
                                   : gigaam_decode_rnnt(m->host, m->hp, rows, t, kMaxSymbolsPerFrame, ids, frames);
  if (st != TRANSCRIBE_OK) return st;
  s->decoder_us = now_us() - t0;
  std::string text = tokenizer_decode(m->tok, ids.data(), static_cast<int64_t>(ids.size()));
  s->raw_text = text;
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  s->text = std::move(text);
  s->has_result = true;
  s->timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
  s->tokens.clear();
  s->words.clear();
  s->segments.clear();
  for (size_t i = 0; i < ids.size(); ++i) {
    TokenEntry e;
    e.id = ids[i];
    e.text = tokenizer_token_text(m->tok, ids[i]);
    e.start_ms = static_cast<int64_t>(frames[i]) * kMsPerEncoderFrame;
    e.end_ms = e.start_ms + kMsPerEncoderFrame;
    s->tokens.push_back(std::move(e));
  }
  return TRANSCRIBE_OK;
}

}  // namespace gigaam
}  // namespace transcribe
