#pragma once

// Small helpers every test suite shares: a fresh temporary folder, scoped environment
// variables, and the location of the shared test corpora.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace vektest
{
// A new folder under the system's temporary folder, removed with everything in it.
class TempFolder
{
public:
    TempFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "vektest-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    std::string operator/(const std::string& relative) const { return (m_path / relative).string(); }

private:
    std::filesystem::path m_path;
};

// Sets (or with std::nullopt unsets) a variable for the life of the scope.
class ScopedEnv
{
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (m_old)
            setenv(m_name.c_str(), m_old->c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// HOME pointed at a temporary folder and the XDG folders unset, so nothing a test does
// reaches the real per-user folders.
class TempHome
{
public:
    TempHome() : m_home("HOME", m_folder.Path().string()), m_config("XDG_CONFIG_HOME", std::nullopt),
                 m_data("XDG_DATA_HOME", std::nullopt)
    {
    }
    const TempFolder& Folder() const { return m_folder; }
    std::string operator/(const std::string& relative) const { return m_folder / relative; }

private:
    TempFolder m_folder;
    ScopedEnv m_home;
    ScopedEnv m_config;
    ScopedEnv m_data;
};

inline std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

inline void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
}

// The shared corpora folder beside the project, or empty when it is absent (a plain
// clone); tests that need it skip then.
inline std::string SharedDir()
{
#ifdef VEK_SHARED_DIR
    std::error_code ignored;
    if (std::filesystem::is_directory(VEK_SHARED_DIR, ignored))
        return std::filesystem::weakly_canonical(VEK_SHARED_DIR).string();
#endif
    return std::string();
}
} // namespace vektest
