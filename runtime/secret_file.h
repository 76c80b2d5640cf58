#pragma once
// Small secrets of the user (map-service tokens, assistant keys) kept one per
// file in <app data>/Secrets, readable and writable by the user alone (file
// mode 0600, folder 0700). The values are never logged; callers report
// failures without the secret in the text.

#include <filesystem>
#include <optional>
#include <string>

namespace tarvik {

// <app data>/Secrets; not created here.
std::filesystem::path secret_folder();

// The stored value of the named secret; nothing when it is absent or
// unreadable. Names are plain file names (letters, digits, '-', '_', '.').
std::optional<std::string> read_secret(const std::string& name);

// Stores the value under a temporary name created with mode 0600 and renames
// it into place, so no other user can read it at any moment and a failed
// write keeps the previous value. False with a message on failure.
bool write_secret(const std::string& name, const std::string& value, std::string* error);

// Removes the named secret; a secret that was never stored counts as removed.
bool remove_secret(const std::string& name, std::string* error);

// While an object lives, secret_folder() is `folder`: a built-in check that
// stores and deletes keys works on a store of its own and never on the
// user's. One at a time, on the thread that reads and writes the secrets.
class ScopedSecretFolder {
public:
    explicit ScopedSecretFolder(std::filesystem::path folder);
    ~ScopedSecretFolder();
    ScopedSecretFolder(const ScopedSecretFolder&) = delete;
    ScopedSecretFolder& operator=(const ScopedSecretFolder&) = delete;

private:
    std::optional<std::filesystem::path> previous_;
};

} // namespace tarvik
