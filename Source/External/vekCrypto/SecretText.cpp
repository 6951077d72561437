#include "SecretText.h"

#include <openssl/crypto.h>

void WipeSecret(std::string& text) noexcept
{
    // Growing within the capacity allocates nothing and makes the spare bytes reachable.
    text.resize(text.capacity());
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}
