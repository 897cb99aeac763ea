#include "packer.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace yvo::packer {

namespace fs = std::filesystem;

namespace {

std::string sha256_raw(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string base64(std::string_view raw) {
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string brotli_compress(std::string_view raw, int quality) {
    std::size_t out_size = BrotliEncoderMaxCompressedSize(raw.size());
    if (out_size == 0)
        out_size = raw.size() + 1024;
    std::string out(out_size, '\0');
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                               reinterpret_cast<const std::uint8_t*>(raw.data()), &out_size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        throw std::runtime_error("brotli compression failed");
    out.resize(out_size);
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Hash-and-displace: buckets are placed largest first, each trying seeds until all its keys
// land in free slots.
void build_perfect_hash(PackResult& r) {
    const std::size_t n = r.files.size();
    const std::size_t buckets = std::max<std::size_t>(1, (n + 1) / 2);
    const std::size_t slots = std::max<std::size_t>(1, n + n / 4 + 1);
    std::vector<std::vector<std::size_t>> members(buckets);
    for (std::size_t i = 0; i < n; ++i)
        members[asset_hash(r.files[i].path, 0) % buckets].push_back(i);
    std::vector<std::size_t> order(buckets);
    for (std::size_t i = 0; i < buckets; ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return members[a].size() > members[b].size(); });
    r.displacements.assign(buckets, 0);
    r.slot_file.assign(slots, -1);
    for (std::size_t b : order) {
        if (members[b].empty())
            continue;
        bool placed = false;
        for (std::uint32_t seed = 1; seed < (1u << 24) && !placed; ++seed) {
            std::vector<std::size_t> taken;
            bool ok = true;
            for (std::size_t f : members[b]) {
                const std::size_t s = asset_hash(r.files[f].path, seed) % slots;
                if (r.slot_file[s] != -1 || std::find(taken.begin(), taken.end(), s) != taken.end()) {
                    ok = false;
                    break;
                }
                taken.push_back(s);
            }
            if (!ok)
                continue;
            for (std::size_t k = 0; k < taken.size(); ++k)
                r.slot_file[taken[k]] = static_cast<std::int64_t>(members[b][k]);
            r.displacements[b] = seed;
            placed = true;
        }
        if (!placed)
            throw std::runtime_error("no perfect-hash seed found");
    }
}

} // namespace

std::string csp_hash_source(std::string_view bytes) {
    return "'sha256-" + base64(sha256_raw(bytes)) + "'";
}

bool is_packaged_script(std::string_view path) {
    return path.substr(0, 8) == "/assets/" && (ends_with(path, ".js") || ends_with(path, ".mjs"));
}

std::vector<std::string> inline_scripts(std::string_view html) {
    std::vector<std::string> out;
    const std::string low = lower(html);
    std::size_t pos = 0;
    while ((pos = low.find("<script", pos)) != std::string::npos) {
        const char after = pos + 7 < low.size() ? low[pos + 7] : '\0';
        if (!(after == '>' || std::isspace(static_cast<unsigned char>(after)))) {
            pos += 7;
            continue;
        }
        const std::size_t tag_end = low.find('>', pos);
        if (tag_end == std::string::npos)
            break;
        const std::string_view tag(low.data() + pos, tag_end - pos);
        const std::size_t close = low.find("</script", tag_end + 1);
        if (close == std::string::npos)
            break;
        // An attribute named exactly "src" marks an external script.
        bool has_src = false;
        for (std::size_t i = tag.find("src"); i != std::string::npos; i = tag.find("src", i + 1)) {
            const char before = tag[i - 1];
            std::size_t j = i + 3;
            while (j < tag.size() && std::isspace(static_cast<unsigned char>(tag[j])))
                ++j;
            if (std::isspace(static_cast<unsigned char>(before)) && j < tag.size() && tag[j] == '=') {
                has_src = true;
                break;
            }
        }
        if (!has_src)
            out.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
        pos = close + 8;
    }
    return out;
}

PackResult pack_files(std::vector<InputFile> files, const PackOptions& options) {
    std::sort(files.begin(), files.end(),
              [](const InputFile& a, const InputFile& b) { return a.path < b.path; });
    PackResult r;
    std::map<std::string, std::uint32_t> by_digest;
    std::vector<std::pair<std::string, std::string>> scripts; // lower-cased path, hash
    for (const auto& f : files) {
        if (f.path.empty() || f.path[0] != '/')
            throw std::runtime_error("packaged path must start with '/': " + f.path);
        if (!r.files.empty() && r.files.back().path == f.path)
            throw std::runtime_error("duplicate packaged path: " + f.path);
        const std::string digest = sha256_raw(f.bytes);
        auto [it, fresh] = by_digest.try_emplace(digest, static_cast<std::uint32_t>(r.blobs.size()));
        if (fresh) {
            r.blobs.push_back({brotli_compress(f.bytes, options.quality), f.bytes.size()});
            r.stored_total += r.blobs.back().compressed.size();
        }
        r.raw_total += f.bytes.size();
        r.files.push_back({f.path, it->second});
        if (is_packaged_script(f.path))
            scripts.emplace_back(lower(f.path), csp_hash_source(f.bytes));
        if (ends_with(f.path, ".html")) {
            PackedPage page{f.path, {}};
            for (const auto& body : inline_scripts(f.bytes))
                page.hashes.push_back(csp_hash_source(body));
            if (!page.hashes.empty())
                r.page_hashes.push_back(std::move(page));
        }
    }
    std::stable_sort(scripts.begin(), scripts.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& s : scripts)
        r.global_hashes.push_back(std::move(s.second));
    build_perfect_hash(r);
    return r;
}

std::vector<InputFile> read_directory(const fs::path& root) {
    std::vector<InputFile> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        if (!in)
            throw std::runtime_error("cannot read " + entry.path().string());
        std::ostringstream ss;
        ss << in.rdbuf();
        out.push_back({"/" + fs::relative(entry.path(), root).generic_string(), ss.str()});
    }
    return out;
}

namespace {

// Octal escapes never run into a following digit the way greedy hex escapes do.
std::string cpp_string(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f && c != '?') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    out += '"';
    return out;
}

} // namespace

std::string emit_cpp(const PackResult& r) {
    std::string out;
    out.reserve(r.stored_total * 5 + 4096);
    out += "// Generated by yvo-asset-packer from the interface build output. Do not edit.\n";
    out += "#include \"yvo/asset_table.hpp\"\n\n#include <cstdint>\n#include <string_view>\n\n";
    out += "namespace {\nusing namespace std::literals;\n\n";
    static const char* hex = "0123456789abcdef";
    for (std::size_t i = 0; i < r.blobs.size(); ++i) {
        out += "alignas(16) const unsigned char blob_" + std::to_string(i) + "[] = {";
        const auto& c = r.blobs[i].compressed;
        for (std::size_t k = 0; k < c.size(); ++k) {
            if (k % 24 == 0)
                out += "\n";
            const auto b = static_cast<unsigned char>(c[k]);
            out += "0x";
            out += hex[b >> 4];
            out += hex[b & 15];
            out += ',';
        }
        out += "\n};\n";
    }
    out += "\nconst yvo::AssetBlob blobs[] = {\n";
    for (std::size_t i = 0; i < r.blobs.size(); ++i)
        out += "    {blob_" + std::to_string(i) + ", sizeof blob_" + std::to_string(i) + ", " +
               std::to_string(r.blobs[i].raw_size) + "u},\n";
    out += "};\n\nconst yvo::AssetSlot slots[] = {\n";
    for (auto f : r.slot_file) {
        if (f < 0)
            out += "    {\"\"sv, 0u},\n";
        else
            out += "    {" + cpp_string(r.files[static_cast<std::size_t>(f)].path) + "sv, " +
                   std::to_string(r.files[static_cast<std::size_t>(f)].blob) + "u},\n";
    }
    out += "};\n\nconst std::uint32_t displacements[] = {";
    for (auto d : r.displacements)
        out += std::to_string(d) + "u, ";
    out += "};\n\nconst std::string_view global_hashes[] = {\n    \"\"sv,\n";
    for (const auto& h : r.global_hashes)
        out += "    " + cpp_string(h) + "sv,\n";
    out += "};\n\n";
    for (std::size_t i = 0; i < r.page_hashes.size(); ++i) {
        out += "const std::string_view page_hashes_" + std::to_string(i) + "[] = {\n";
        for (const auto& h : r.page_hashes[i].hashes)
            out += "    " + cpp_string(h) + "sv,\n";
        out += "};\n";
    }
    out += "\nconst yvo::PageScriptHashes pages[] = {\n    {\"\"sv, {}},\n";
    for (std::size_t i = 0; i < r.page_hashes.size(); ++i)
        out += "    {" + cpp_string(r.page_hashes[i].page) + "sv, page_hashes_" + std::to_string(i) + "},\n";
    out += "};\n\n} // namespace\n\n";
    // The leading placeholder entries keep the arrays non-empty; the spans skip them.
    out +=
        "const yvo::EmbeddedAssetTable& yvo::packaged_asset_table() {\n"
        "    static const EmbeddedAssetTable table{slots, displacements, blobs};\n    return table;\n}\n\n";
    out += "const yvo::CspHashTable& yvo::packaged_csp_hashes() {\n"
           "    static const CspHashTable table{std::span(global_hashes).subspan(1), "
           "std::span(pages).subspan(1)};\n"
           "    return table;\n}\n";
    return out;
}

TableView make_view(const PackResult& r) {
    TableView v;
    v.result = &r;
    for (auto f : r.slot_file) {
        if (f < 0)
            v.slots.push_back({"", 0});
        else
            v.slots.push_back(
                {r.files[static_cast<std::size_t>(f)].path, r.files[static_cast<std::size_t>(f)].blob});
    }
    for (const auto& b : r.blobs)
        v.blobs.push_back(
            {reinterpret_cast<const unsigned char*>(b.compressed.data()), b.compressed.size(), b.raw_size});
    for (const auto& h : r.global_hashes)
        v.global.push_back(h);
    v.page_lists.reserve(r.page_hashes.size());
    for (const auto& p : r.page_hashes) {
        v.page_lists.emplace_back(p.hashes.begin(), p.hashes.end());
        v.pages.push_back({p.page, v.page_lists.back()});
    }
    return v;
}

} // namespace yvo::packer
