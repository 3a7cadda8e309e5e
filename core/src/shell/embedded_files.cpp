/*
 * Finds embedded entries by key with a linear scan and returns their Brotli-decompressed contents.
 * An unknown key and a stream that fails to decode both yield no value.
 */
#include "shell/embedded_files.hpp"

#include <brotli/decode.h>

#include <memory>

namespace cq::shell {

const EmbeddedFile* EmbeddedFiles::find(std::string_view key) const {
    for (const auto& e : entries_) {
        // Entries with an empty key are skipped, so they can never be found, not even by an empty
        // lookup key.
        if (!e.key.empty() && e.key == key) {
            return &e;
        }
    }
    return nullptr;
}

std::optional<std::string> EmbeddedFiles::read(std::string_view key) const {
    const auto* e = find(key);
    if (e == nullptr) {
        return std::nullopt;
    }
    return brotli_decode(e->data);
}

std::optional<std::string> brotli_decode(std::span<const unsigned char> data) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> st(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!st) {
        return std::nullopt;
    }
    std::string out;
    size_t avail_in = data.size();
    const uint8_t* next_in = data.data();
    char buf[16384];
    // Decodes in 16 KiB chunks, and each pass appends whatever the decoder wrote. A full buffer
    // reports NEEDS_MORE_OUTPUT and loops for another chunk. The whole input is supplied at once,
    // so NEEDS_MORE_INPUT means the stream was cut short and falls through to failure.
    for (;;) {
        size_t avail_out = sizeof buf;
        auto* next_out = reinterpret_cast<uint8_t*>(buf);
        const auto r = BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out,
                                                     &next_out, nullptr);
        out.append(buf, sizeof buf - avail_out);
        if (r == BROTLI_DECODER_RESULT_SUCCESS) {
            // Trailing bytes after the stream are not part of a valid entry.
            return avail_in == 0 ? std::optional(std::move(out)) : std::nullopt;
        }
        if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            continue;
        }
        return std::nullopt;  // error, or input ended mid-stream
    }
}

}  // namespace cq::shell
