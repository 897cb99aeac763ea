// yvo-asset-packer DIST_DIR OUTPUT_CPP: packs the interface build output into generated C++.
#include "packer.hpp"

#include <cstdio>
#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: yvo-asset-packer DIST_DIR OUTPUT_CPP\n";
        return 2;
    }
    try {
        auto files = yvo::packer::read_directory(argv[1]);
        bool has_index = false;
        for (const auto& f : files)
            has_index = has_index || f.path == "/index.html";
        if (!has_index) {
            std::cerr << "yvo-asset-packer: " << argv[1] << " holds no index.html\n";
            return 1;
        }
        const auto result = yvo::packer::pack_files(std::move(files));
        const std::string tmp = std::string(argv[2]) + ".tmp";
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << yvo::packer::emit_cpp(result);
            if (!out.flush())
                throw std::runtime_error("cannot write " + tmp);
        }
        if (std::rename(tmp.c_str(), argv[2]) != 0)
            throw std::runtime_error("cannot replace " + std::string(argv[2]));
        std::cout << "yvo-asset-packer: " << result.files.size() << " paths, " << result.blobs.size()
                  << " contents, " << result.global_hashes.size() << " scripts, " << result.raw_total
                  << " bytes stored in " << result.stored_total << "\n";
    } catch (const std::exception& e) {
        std::cerr << "yvo-asset-packer: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
