// Packs the front end's build output into a C++ source that the program compiles in: every file as one
// brotli stream under its path, the policy hash source of every script, and each page's inline-script
// hashes. Inline style elements get the style-nonce placeholder, which the server replaces per response.
//
//   pack_assets <output folder> <generated.cpp>
//
// A missing output folder gives an empty table (the program then serves no pages) and says so.
// The generated file is rewritten only when its text changes, so an unchanged front end recompiles
// nothing.

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <brotli/encode.h>

#include "vory/base/base64.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStyleNonceToken = "__VORY_STYLE_NONCE__";
constexpr int kBrotliWindowBits = 22;

struct File {
  std::string key;
  std::string bytes;  // after page rewriting
  std::string compressed;
};

struct Page {
  std::string key;
  std::vector<std::string> hashes;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string compress(const std::string& bytes) {
  std::size_t out_size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (out_size == 0) out_size = bytes.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, kBrotliWindowBits, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &out_size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(out_size);
  return out;
}

// The policy source of a script: 'sha256-<standard base64 with padding>'.
std::string hash_source(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return "'sha256-" + vory::base64::encode({reinterpret_cast<const char*>(digest), sizeof digest}) + "'";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether an opening tag's text (from "<name" to ">") carries the attribute.
bool has_attribute(std::string_view tag_lower, std::string_view name) {
  for (std::size_t pos = tag_lower.find(name); pos != std::string_view::npos; pos = tag_lower.find(name, pos + 1)) {
    const char before = tag_lower[pos - 1];
    const std::size_t after = pos + name.size();
    const bool starts = before == ' ' || before == '\t' || before == '\n' || before == '\r';
    const bool ends = after >= tag_lower.size() || tag_lower[after] == '=' || tag_lower[after] == ' ' ||
                      tag_lower[after] == '>' || tag_lower[after] == '/';
    if (starts && ends) return true;
  }
  return false;
}

// Collects the hash of every inline script element and gives every inline style element without a
// nonce the style-nonce placeholder. Returns the rewritten page.
std::string process_page(const std::string& page, std::vector<std::string>& hashes) {
  const std::string low = lower(page);
  std::string out;
  std::size_t copied = 0;
  for (std::size_t pos = 0; (pos = low.find('<', pos)) != std::string::npos; ++pos) {
    const bool script =
        low.compare(pos, 7, "<script") == 0 &&
        (pos + 7 < low.size() && (std::isspace(static_cast<unsigned char>(low[pos + 7])) || low[pos + 7] == '>'));
    const bool style =
        low.compare(pos, 6, "<style") == 0 &&
        (pos + 6 < low.size() && (std::isspace(static_cast<unsigned char>(low[pos + 6])) || low[pos + 6] == '>'));
    if (!script && !style) continue;
    const std::size_t tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) break;
    const std::string_view tag = std::string_view(low).substr(pos, tag_end - pos + 1);
    if (script && !has_attribute(tag, "src")) {
      const std::size_t close = low.find("</script", tag_end + 1);
      if (close == std::string::npos) break;
      hashes.push_back(hash_source(std::string_view(page).substr(tag_end + 1, close - tag_end - 1)));
    }
    if (style && !has_attribute(tag, "nonce")) {
      const std::size_t name_end = pos + 6;
      out.append(page, copied, name_end - copied);
      out.append(" nonce=\"");
      out.append(kStyleNonceToken);
      out.append("\"");
      copied = name_end;
    }
    pos = tag_end;
  }
  out.append(page, copied, std::string::npos);
  return out;
}

// A C++ string literal of arbitrary text.
std::string cpp_literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string generate(const std::vector<File>& files, const std::vector<std::string>& script_hashes,
                     const std::vector<Page>& pages, const std::string& source) {
  std::ostringstream o;
  o << "// Generated by pack_assets from " << source << ". Do not edit.\n"
    << "#include \"assets.h\"\n\n"
    << "namespace vory::desktop {\nnamespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    o << "// " << files[i].key << "\nconst unsigned char kData" << i << "[] = {";
    const std::string& c = files[i].compressed;
    for (std::size_t j = 0; j < c.size(); ++j) {
      if (j % 24 == 0) o << "\n";
      o << static_cast<unsigned>(static_cast<unsigned char>(c[j])) << ',';
    }
    o << "\n};\n";
  }
  if (!files.empty()) {
    o << "\nconst AssetEntry kEntries[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i)
      o << "    {" << cpp_literal(files[i].key) << ", kData" << i << ", sizeof kData" << i << ", "
        << files[i].bytes.size() << "},\n";
    o << "};\n";
  }
  if (!script_hashes.empty()) {
    o << "\nconst std::string_view kScriptHashes[] = {\n";
    for (const std::string& h : script_hashes) o << "    " << cpp_literal(h) << ",\n";
    o << "};\n";
  }
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (pages[i].hashes.empty()) continue;
    o << "\nconst std::string_view kPageHashes" << i << "[] = {\n";
    for (const std::string& h : pages[i].hashes) o << "    " << cpp_literal(h) << ",\n";
    o << "};\n";
  }
  if (!pages.empty()) {
    o << "\nconst PageHashes kPages[] = {\n";
    for (std::size_t i = 0; i < pages.size(); ++i) {
      o << "    {" << cpp_literal(pages[i].key) << ", ";
      if (pages[i].hashes.empty())
        o << "{}";
      else
        o << "kPageHashes" << i;
      o << "},\n";
    }
    o << "};\n";
  }
  o << "\n}  // namespace\n\n"
    << "const AssetBundle& AssetBundle::embedded() {\n"
    << "    static const AssetBundle bundle(" << (files.empty() ? "{}" : "kEntries") << ", "
    << (script_hashes.empty() ? "{}" : "kScriptHashes") << ", " << (pages.empty() ? "{}" : "kPages")
    << ");\n    return bundle;\n}\n\n}  // namespace vory::desktop\n";
  return o.str();
}

void write_if_changed(const fs::path& out, const std::string& text) {
  std::error_code ec;
  if (fs::exists(out, ec)) {
    if (read_file(out) == text) return;
  }
  if (out.has_parent_path()) fs::create_directories(out.parent_path());
  const fs::path tmp = out.string() + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + tmp.string());
    f << text;
    if (!f.flush()) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pack_assets <front-end output folder> <generated.cpp>\n");
    return 2;
  }
  const fs::path dist = argv[1];
  const fs::path out = argv[2];
  try {
    std::vector<File> files;
    std::vector<std::string> script_hashes;
    std::vector<Page> pages;
    std::error_code ec;
    if (!fs::is_directory(dist, ec)) {
      std::fprintf(stderr, "pack_assets: %s does not exist; the table is empty and the program has no pages\n",
                   dist.string().c_str());
    } else {
      for (auto it = fs::recursive_directory_iterator(dist, fs::directory_options::follow_directory_symlink);
           it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_regular_file()) continue;
        File f;
        f.key = "/" + fs::relative(it->path(), dist).generic_string();
        f.bytes = read_file(it->path());
        files.push_back(std::move(f));
      }
      std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
    }
    std::size_t raw = 0;
    std::size_t packed = 0;
    for (File& f : files) {
      if (f.key.ends_with(".html")) {
        Page page{f.key, {}};
        f.bytes = process_page(f.bytes, page.hashes);
        pages.push_back(std::move(page));
      } else if (f.key.ends_with(".js")) {
        script_hashes.push_back(hash_source(f.bytes));
      }
      f.compressed = compress(f.bytes);
      raw += f.bytes.size();
      packed += f.compressed.size();
    }
    std::sort(script_hashes.begin(), script_hashes.end());
    write_if_changed(out, generate(files, script_hashes, pages, dist.filename().string()));
    std::printf("pack_assets: %zu files, %zu pages, %zu scripts; %zu bytes packed to %zu\n", files.size(), pages.size(),
                script_hashes.size(), raw, packed);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pack_assets: %s\n", e.what());
    return 1;
  }
}
