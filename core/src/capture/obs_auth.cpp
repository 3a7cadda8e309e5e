/*
 * Builds the obs-websocket authentication string with OpenSSL. sha256 hashes password plus salt,
 * and base64_encode turns the digest into text. The same two steps then run again over that text
 * plus the challenge.
 */
#include "capture/obs_auth.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace cq {
namespace {

std::string sha256(std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    // Base64 takes 4 characters per 3 bytes, rounded up, plus one for the terminator
    // EVP_EncodeBlock writes; 5 bytes give 4*((5+2)/3)+1 = 9.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string obs_auth_string(std::string_view password, std::string_view salt,
                            std::string_view challenge) {
    std::string secret = base64_encode(sha256(std::string(password) + std::string(salt)));
    return base64_encode(sha256(secret + std::string(challenge)));
}

}  // namespace cq
