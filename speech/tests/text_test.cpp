// Unicode classes, UTF-8, pre-tokenizers, the tokenizer and prompt assembly.
#include <gtest/gtest.h>

#include "pretokenize.h"
#include "prompt.h"
#include "test_support.h"
#include "tokenizer.h"
#include "unicode.h"

namespace transcribe::test {
namespace {

using namespace transcribe::unicode;

TEST(Unicode, RangeTableIsUnicode1510) {
  size_t rows = 0;
  const RangeRow* t = range_table(rows);
  EXPECT_EQ(rows, 2273u);
  EXPECT_EQ(t[rows - 1].start, 0x110000u);
  EXPECT_EQ(t[rows - 1].flags, 0);
  for (size_t i = 1; i < rows; ++i) ASSERT_NE(t[i].flags, t[i - 1].flags) << i;
}

TEST(Unicode, CodepointFlags) {
  const struct {
    uint32_t cp;
    uint16_t flags;
  } cases[] = {{0x20, 0x0108},   {0x41, 0x0004},    {0x300, 0x0010},   {0x85, 0x0180},     {0x200B, 0x0080},
               {0x3000, 0x0108}, {0x1C89, 0x0001},  {0xE0001, 0x0080}, {0x10FFFF, 0x0001}, {0x110000, 0},
               {0x1FFFFF, 0},    {0x1F600, 0x0040}, {0x20000, 0x0004}};
  for (const auto& c : cases) EXPECT_EQ(codepoint_flags(c.cp), c.flags) << std::hex << c.cp;
}

TEST(Unicode, Utf8) {
  size_t pos = 0;
  EXPECT_EQ(utf8_decode_one("\xC3\xA9", pos), 0xE9u);
  EXPECT_EQ(pos, 2u);
  const struct {
    std::string text;
    const char* error;
  } bad[] = {{"\xC3", "transcribe::unicode: malformed UTF-8 (2-byte)"},
             {"\xE2\x82", "transcribe::unicode: malformed UTF-8 (3-byte)"},
             {"\xF0\x9F\x98", "transcribe::unicode: malformed UTF-8 (4-byte)"},
             {"\x80", "transcribe::unicode: malformed UTF-8 lead byte"},
             {"\xFF", "transcribe::unicode: malformed UTF-8 lead byte"}};
  for (const auto& b : bad) {
    pos = 0;
    try {
      utf8_decode_one(b.text, pos);
      ADD_FAILURE() << "no error for " << b.error;
    } catch (const InvalidArgument& e) {
      EXPECT_STREQ(e.what(), b.error);
    }
  }
  pos = 0;
  EXPECT_EQ(utf8_decode_one(std::string("\xC0\x80", 2), pos), 0u);
  pos = 0;
  EXPECT_EQ(utf8_decode_one("\xF7\xBF\xBF\xBF", pos), 0x1FFFFFu);
  EXPECT_EQ(codepoint_to_utf8(0x10FFFF), "\xF4\x8F\xBF\xBF");
  EXPECT_THROW(codepoint_to_utf8(0x110000), InvalidArgument);
  EXPECT_EQ(utf8_char_length(0x80), 1);
  EXPECT_EQ(utf8_char_length(0xF8), 4);
  EXPECT_EQ(unicode_to_byte("\xC4\xA0"), 0x20);
  EXPECT_EQ(unicode_to_byte("a"), 0x61);
  EXPECT_EQ(unicode_to_byte("ab"), -1);
  EXPECT_EQ(unicode_to_byte("\xC5\x84"), -1);
  EXPECT_EQ(byte_to_unicode(0x0A), "\xC4\x8A");
}

using Splitter = Ends (*)(const std::vector<uint32_t>&, int64_t, int64_t);

std::vector<std::string> pieces(Splitter s, const std::string& text) {
  const auto cps = utf8_to_codepoints(text);
  const Ends ends = s(cps, 0, static_cast<int64_t>(cps.size()));
  std::vector<std::string> out;
  int64_t start = 0;
  for (int64_t e : ends) {
    std::string p;
    for (int64_t i = start; i < e; ++i) p += codepoint_to_utf8(cps[static_cast<size_t>(i)]);
    out.push_back(p);
    start = e;
  }
  return out;
}

using P = std::vector<std::string>;

TEST(Pretokenize, RuleSets) {
  const struct {
    std::string text;
    P qwen2, granite, tekken, gpt2;
  } cases[] = {
      {"I'M", {"I", "'M"}, {"I", "'M"}, {"I", "'M"}, {"I", "'", "M"}},
      {"abc123", {"abc", "1", "2", "3"}, {"abc", "123"}, {"abc", "1", "2", "3"}, {"abc", "123"}},
      {" 2024", {" ", "2", "0", "2", "4"}, {" ", "202", "4"}, {" ", "2", "0", "2", "4"}, {" 2024"}},
      {"1234567",
       {"1", "2", "3", "4", "5", "6", "7"},
       {"123", "456", "7"},
       {"1", "2", "3", "4", "5", "6", "7"},
       {"1234567"}},
      {"a   b", {"a", "  ", " b"}, {"a", "  ", " b"}, {"a", "  ", " b"}, {"a", " ", " ", " b"}},
      {"x\n\ny", {"x", "\n\n", "y"}, {"x", "\n\n", "y"}, {"x", "\n\n", "y"}, {"x", "\n", "\n", "y"}},
      {"x \n y", {"x", " \n", " y"}, {"x", " \n", " y"}, {"x", " \n", " y"}, {"x", " ", "\n", " y"}},
      {"hi!\n", {"hi", "!\n"}, {"hi", "!", "\n"}, {"hi", "!\n"}, {"hi", "!", "\n"}},
      {"a!\n/b", {"a", "!\n", "/b"}, {"a", "!", "\n", "/b"}, {"a", "!\n/", "b"}, {"a", "!", "\n", "/", "b"}},
      {"a/b", {"a", "/b"}, {"a", "/b"}, {"a", "/b"}, {"a", "/", "b"}},
      {"$1", {"$", "1"}, {"$", "1"}, {"$", "1"}, {"$", "1"}},
      {"helloWorld", {"helloWorld"}, {"helloWorld"}, {"hello", "World"}, {"helloWorld"}},
      {"ABCdef", {"ABCdef"}, {"ABCdef"}, {"ABCdef"}, {"ABCdef"}},
      {"\xC3\x89"
       "COLE",
       {"\xC3\x89"
        "COLE"},
       {"\xC3\x89"
        "COLE"},
       {"\xC3\x89", "COLE"},
       {"\xC3\x89"
        "COLE"}},
      {"ab  ", {"ab", "  "}, {"ab", "  "}, {"ab", "  "}, {"ab", "  "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pieces(split_qwen2, c.text), c.qwen2);
    EXPECT_EQ(pieces(split_granite, c.text), c.granite);
    EXPECT_EQ(pieces(split_tekken, c.text), c.tekken);
    EXPECT_EQ(pieces(split_gpt2, c.text), c.gpt2);
  }
  EXPECT_EQ(pieces(split_tekken, "HELLO"), P{"HELLO"});
  EXPECT_EQ(pretokenize_qwen2(" a"), P{"\xC4\xA0"
                                       "a"});
  EXPECT_EQ(pretokenize_gpt2_raw(" a"), P{" a"});
  EXPECT_THROW(pretokenize_qwen2("ok\xFF"), InvalidArgument);
  EXPECT_THROW(pretokenize_gpt2("\xF7\xBF\xBF\xBF"), InvalidArgument);
  EXPECT_TRUE(pretokenize_tekken("").empty());
}

// Builds a tokenizer from keys, through the same GGUF path a family uses.
int load_tokenizer(vory::testing::GgufBuilder& b, Tokenizer& t) {
  TempDir dir;
  b.set_string("general.architecture", "x");
  b.write(dir / "t.gguf");
  gguf_init_params gp{true, nullptr};
  gguf_context* g = gguf_init_from_file((dir / "t.gguf").c_str(), gp);
  const int st = t.load(g);
  gguf_free(g);
  return st;
}

TEST(Tokenizer, LoadRules) {
  const struct {
    const char* what;
    std::function<void(GgufBuilder&)> set;
    int status;
  } cases[] = {
      {"unknown model", [](GgufBuilder& b) { b.set_string("tokenizer.ggml.model", "wordpiece"); }, 2},
      {"empty model", [](GgufBuilder& b) { b.set_string("tokenizer.ggml.model", ""); }, 2},
      {"no model", [](GgufBuilder& b) { b.remove_key("tokenizer.ggml.model"); }, 4},
      {"scores count", [](GgufBuilder& b) { b.set_array_f32("tokenizer.ggml.scores", {1.0f}); }, 4},
      {"merge without space",
       [](GgufBuilder& b) {
         b.set_array_string("tokenizer.ggml.merges", {"a b", "ab"});
       },
       4},
      {"merge with leading space", [](GgufBuilder& b) { b.set_array_string("tokenizer.ggml.merges", {" ab"}); }, 4},
      {"id of another type", [](GgufBuilder& b) { b.set_f32("tokenizer.ggml.eos_token_id", 1.0f); }, 4},
      {"pre of another type", [](GgufBuilder& b) { b.set_u32("tokenizer.ggml.pre", 1); }, 4},
      {"fine", [](GgufBuilder&) {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GgufBuilder b;
    b.set_string("tokenizer.ggml.model", "gpt2");
    b.set_array_string("tokenizer.ggml.tokens", {"a", "b", "ab"});
    c.set(b);
    Tokenizer t;
    LogCapture cap;
    EXPECT_EQ(load_tokenizer(b, t), c.status);
    if (std::string(c.what) == "merge without space") {
      EXPECT_TRUE(cap.contains("tokenizer.load: merge 1 has no space"));
    }
    if (c.status == 0) {
      EXPECT_EQ(t.pre, "qwen2");
    }
  }
}

Tokenizer byte_level(std::vector<std::string> tokens, std::vector<std::string> merges, const char* pre = nullptr) {
  vory::testing::GgufBuilder b;
  b.set_string("tokenizer.ggml.model", "gpt2");
  if (pre != nullptr) b.set_string("tokenizer.ggml.pre", pre);
  b.set_array_string("tokenizer.ggml.tokens", tokens);
  b.set_array_string("tokenizer.ggml.merges", merges);
  Tokenizer t;
  EXPECT_EQ(load_tokenizer(b, t), TRANSCRIBE_OK);
  return t;
}

TEST(Tokenizer, ByteLevelMerges) {
  Tokenizer t = byte_level({"c", "cc", "\xC4\xA0",
                            "\xC4\xA0"
                            "c",
                            "x", "y"},
                           {"c c", "\xC4\xA0 c", "c c"});
  std::vector<int32_t> ids;
  ASSERT_EQ(t.encode("ccc", ids), TRANSCRIBE_OK);
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 0}));
  ASSERT_EQ(t.encode(" c", ids), TRANSCRIBE_OK);
  EXPECT_EQ(ids, (std::vector<int32_t>{3}));
  EXPECT_EQ(tokenizer_decode(t, ids.data(), 1), " c");
  EXPECT_EQ(t.merge_ranks.size(), 2u);
  LogCapture cap;
  EXPECT_EQ(t.encode("z", ids), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(cap.contains("tokenizer.encode: byte-fallback piece not in vocab (\"z\")"));
  EXPECT_THROW(t.encode("c\xFF", ids), InvalidArgument);
  Tokenizer odd = byte_level({"c"}, {"c c"}, "mystery");
  EXPECT_EQ(odd.encode("c", ids), TRANSCRIBE_OK);
  EXPECT_TRUE(cap.contains("unknown tokenizer.ggml.pre \"mystery\"; falling back to qwen2"));
  EXPECT_TRUE(tokenizer_can_encode(t));
}

TEST(Tokenizer, InvalidUtf8IsAnInvalidArgumentAtTheInterface) {
  Tokenizer t = byte_level({"c"}, {"c c"});
  std::vector<int32_t> ids;
  LogCapture cap;
  EXPECT_EQ(api_guard("transcribe_run", [&] { return t.encode("bad \xC3", ids); }), TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_TRUE(cap.contains("transcribe::unicode: malformed UTF-8 (2-byte)"));
}

TEST(Tokenizer, SentencepiecePieces) {
  vory::testing::GgufBuilder b;
  b.set_string("tokenizer.ggml.model", "unigram");
  const std::string m = "\xE2\x96\x81";
  b.set_array_string("tokenizer.ggml.tokens", {"<unk>", m, "a", "b", m + "a", "f", "i", "A", "<0x41>", "<0X41>"});
  Tokenizer t;
  ASSERT_EQ(load_tokenizer(b, t), TRANSCRIBE_OK);
  std::vector<int32_t> ids;
  EXPECT_EQ(t.encode("a", ids), TRANSCRIBE_ERR_NOT_IMPLEMENTED)
      << "piece vocabularies encode through their own encoder";
  EXPECT_FALSE(tokenizer_can_encode(t));
  ASSERT_EQ(tokenizer_encode_sentencepiece(t, "a  b", ids, 0, -1, true), TRANSCRIBE_OK);
  EXPECT_EQ(ids, (std::vector<int32_t>{4, 1, 3}));
  ASSERT_EQ(tokenizer_encode_sentencepiece(t, "a  b", ids, 0, -1, false), TRANSCRIBE_OK);
  EXPECT_EQ(ids, (std::vector<int32_t>{4, 1, 1, 3}));
  ASSERT_EQ(tokenizer_encode_sentencepiece(t, "   ", ids, 0, -1, true), TRANSCRIBE_OK);
  EXPECT_TRUE(ids.empty());
  ASSERT_EQ(tokenizer_encode_sentencepiece(t, "\xEF\xAC\x81", ids, 0, -1, true), TRANSCRIBE_OK);  // U+FB01
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 5, 6}));
  ASSERT_EQ(tokenizer_encode_sentencepiece(t, "\xEF\xBC\xA1", ids, 0, -1, true), TRANSCRIBE_OK);  // U+FF21
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 7}));
  ASSERT_EQ(tokenizer_encode_sentencepiece(t, "azz", ids, 0, -1, true), TRANSCRIBE_OK);
  EXPECT_EQ(ids, (std::vector<int32_t>{4, 0})) << "adjacent unknown entries give one unknown id";
  const int32_t dec[] = {4, 4, 8, 9, -1, 99};
  EXPECT_EQ(tokenizer_decode(t, dec, 6), " a aA<0X41>");
  EXPECT_TRUE(tokenizer_is_special(t, 0));
  EXPECT_EQ(tokenizer_token_text(t, -1), "");
  tokenizer_add_special(t, "<extra>", 42);
  EXPECT_EQ(tokenizer_token_id(t, "<extra>"), 42);
  EXPECT_EQ(tokenizer_token_id(t, "<none>"), -1);
}

TEST(Tokenizer, RawBytes) {
  Tokenizer t;
  EXPECT_EQ(tokenizer_build_index(t, {}, SpecialIds{}), TRANSCRIBE_ERR_INVALID_ARG);
  ASSERT_EQ(tokenizer_build_index(t, {"a", "b", "ab", " ", " ab"}, SpecialIds{0, -1, -1, -1}), TRANSCRIBE_OK);
  EXPECT_EQ(t.kind, kTokenizerRawBytes);
  std::vector<int32_t> ids;
  ASSERT_EQ(t.encode("ab ab", ids), TRANSCRIBE_OK);
  EXPECT_EQ(ids, (std::vector<int32_t>{2, 4}));
  LogCapture cap;
  EXPECT_EQ(t.encode("abc", ids), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(cap.contains("tokenizer.encode: byte 0x63 not in vocab"));
  EXPECT_TRUE(tokenizer_is_special(t, 0)) << "the unknown id is special without token types";
}

TEST(Prompt, ControlTokenScan) {
  Tokenizer t;
  const std::string long_piece = "<" + std::string(46, 'x') + ">";    // 48 bytes
  const std::string longer_piece = "<" + std::string(47, 'x') + ">";  // 49 bytes
  ASSERT_EQ(tokenizer_build_index(t, {"a", "<|endoftext|>", "[ok]", long_piece, longer_piece, "<|x|>"}, SpecialIds{}),
            TRANSCRIBE_OK);
  t.bos_token_id = 2;
  LogCapture cap;
  EXPECT_EQ(prompt_reject_control_tokens(t, "hi <|endoftext|>", "prompt"), TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_EQ(prompt_reject_control_tokens(t, "a [ok] b", "prefix"), TRANSCRIBE_ERR_INVALID_ARG) << "the bos piece";
  EXPECT_EQ(prompt_reject_control_tokens(t, "a <b> c", "prompt"), TRANSCRIBE_OK);
  EXPECT_EQ(prompt_reject_control_tokens(t, longer_piece, "prompt"), TRANSCRIBE_OK);
  t.token_type.assign(t.tokens.size(), 1);
  t.token_type[3] = kTokenTypeControl;
  EXPECT_EQ(prompt_reject_control_tokens(t, long_piece, "vocabulary"), TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_EQ(prompt_reject_control_tokens(t, "", "prompt"), TRANSCRIBE_OK);
}

TEST(Prompt, BudgetCuts) {
  Tokenizer t;
  ASSERT_EQ(tokenizer_build_index(t, {"a", "b", "c", ",", " "}, SpecialIds{}), TRANSCRIBE_OK);
  PromptParts parts{"", ",", ""};
  AssembledPrompt out;
  LogCapture cap;
  // Ten vocabulary ids (terms a..e joined by commas gives 9; use five terms of one id each plus commas).
  const std::vector<std::string> terms{"a", "b", "c", "a", "b"};
  const std::string context(50, 'c');
  ASSERT_EQ(prompt_assemble(t, terms, parts, context, 30, "fam", out), TRANSCRIBE_OK);
  EXPECT_EQ(out.vocabulary_ids.size(), 9u);
  EXPECT_EQ(out.context_ids.size(), 21u);
  EXPECT_TRUE(cap.contains("fam: kept the last 21 of 50 context tokens (prompt budget: 30 tokens)"));
  cap.clear();
  ASSERT_EQ(prompt_assemble(t, terms, parts, context, -5, "fam", out), TRANSCRIBE_OK);
  EXPECT_TRUE(out.vocabulary_ids.empty());
  EXPECT_TRUE(out.context_ids.empty());
  EXPECT_EQ(out.terms_kept, 0u);
  EXPECT_TRUE(cap.contains(
      "fam: dropped 5 of 5 vocabulary terms; kept the last 0 of 50 context tokens (prompt budget: 0 tokens)"));
  cap.clear();
  ASSERT_EQ(prompt_assemble(t, terms, parts, "", 9, "fam", out), TRANSCRIBE_OK);
  EXPECT_TRUE(cap.lines().empty());
  ASSERT_EQ(prompt_assemble(t, terms, parts, "", 6, "fam", out), TRANSCRIBE_OK);
  EXPECT_EQ(out.terms_kept, 3u);
  EXPECT_EQ(out.vocabulary_text, "a,b,c");
  EXPECT_EQ(text_trim(" \t x y \n"), "x y");
  const char* v[] = {"a", "", "b"};
  transcribe_run_params rp = default_run_params();
  rp.vocabulary = v;
  rp.n_vocabulary = 3;
  EXPECT_EQ(run_params_vocabulary(&rp), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace transcribe::test
