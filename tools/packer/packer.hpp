// Build-time packer: turns the interface build output into a compiled-in content table.
#pragma once

#include "yvo/asset_table.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace yvo::packer {

struct PackedFile {
    std::string path; // "/assets/x.js"
    std::uint32_t blob;
};

struct PackedBlob {
    std::string compressed;
    std::size_t raw_size;
};

struct PackedPage {
    std::string page;
    std::vector<std::string> hashes;
};

struct PackResult {
    std::vector<PackedFile> files; // sorted by path
    std::vector<PackedBlob> blobs;
    std::vector<std::string> global_hashes;
    std::vector<PackedPage> page_hashes;
    // Perfect-hash layout
    std::vector<std::uint32_t> displacements;
    std::vector<std::int64_t> slot_file; // index into files, -1 for empty
    std::size_t raw_total = 0;
    std::size_t stored_total = 0;
};

struct PackOptions {
    int quality = 11;
};

// In-memory form of the inputs, for tests and for the directory walker.
struct InputFile {
    std::string path;
    std::string bytes;
};

PackResult pack_files(std::vector<InputFile> files, const PackOptions& options = {});
std::vector<InputFile> read_directory(const std::filesystem::path& root);

// "'sha256-<base64>'" of the bytes.
std::string csp_hash_source(std::string_view bytes);
// Bodies of the inline scripts (no src attribute) of an HTML page, in document order.
std::vector<std::string> inline_scripts(std::string_view html);
// Whether a path under /assets/ holds a script whose hash belongs to every page.
bool is_packaged_script(std::string_view path);

std::string emit_cpp(const PackResult& result);

// Table views over a result (the result must outlive them); used by tests.
struct TableView {
    std::vector<AssetSlot> slots;
    std::vector<AssetBlob> blobs;
    std::vector<std::string_view> global;
    std::vector<std::vector<std::string_view>> page_lists;
    std::vector<PageScriptHashes> pages;
    EmbeddedAssetTable table() const { return {slots, result->displacements, blobs}; }
    CspHashTable hashes() const { return {global, pages}; }
    const PackResult* result = nullptr;
};
TableView make_view(const PackResult& result);

} // namespace yvo::packer
