// Packaged interface content: a constant-time table from request path to Brotli-compressed bytes,
// and the script hashes that HTML responses add to their content security policy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace yvo {

// One stored (compressed) content; several paths may share it.
struct AssetBlob {
    const unsigned char* data;
    std::size_t size;     // compressed size
    std::size_t raw_size; // size after decompression
};

// One slot of the perfect-hash table; empty slots have an empty path.
struct AssetSlot {
    std::string_view path; // starts with "/"
    std::uint32_t blob;
};

// Seeded FNV-1a with a final avalanche; shared by the packer (which searches the seeds)
// and the runtime lookup, so both must stay identical.
constexpr std::uint64_t asset_hash(std::string_view key, std::uint64_t seed) noexcept {
    std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
    for (unsigned char c : key) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

// Hash-and-displace layout: a key's bucket picks the seed that places it in its slot.
struct EmbeddedAssetTable {
    std::span<const AssetSlot> slots;
    std::span<const std::uint32_t> displacements; // one seed per bucket
    std::span<const AssetBlob> blobs;

    const AssetSlot* find(std::string_view path) const noexcept {
        if (slots.empty() || displacements.empty())
            return nullptr;
        const auto bucket = asset_hash(path, 0) % displacements.size();
        const auto slot = asset_hash(path, displacements[bucket]) % slots.size();
        const AssetSlot& s = slots[slot];
        return (!s.path.empty() && s.path == path) ? &s : nullptr;
    }
    const AssetBlob& blob_of(const AssetSlot& s) const noexcept { return blobs[s.blob]; }
    std::size_t path_count() const noexcept {
        std::size_t n = 0;
        for (const auto& s : slots)
            n += s.path.empty() ? 0 : 1;
        return n;
    }
};

struct PageScriptHashes {
    std::string_view page; // HTML path, "/index.html"
    std::span<const std::string_view> hashes;
};

// CSP hash sources ("'sha256-...'"): one per packaged script, plus each page's inline scripts.
struct CspHashTable {
    std::span<const std::string_view> global;
    std::span<const PageScriptHashes> pages;

    std::span<const std::string_view> for_page(std::string_view page) const noexcept {
        for (const auto& p : pages)
            if (p.page == page)
                return p.hashes;
        return {};
    }
};

// Defined by the generated packaged-content unit.
const EmbeddedAssetTable& packaged_asset_table();
const CspHashTable& packaged_csp_hashes();

} // namespace yvo
