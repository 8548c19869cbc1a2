#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <streambuf>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace qor::interop::testing {

/// Runs `action` and checks that it throws exactly the error type `E` (or a subclass) with `message`.
template <typename E>
::testing::AssertionResult throws_with(const std::function<void()>& action, std::string_view message)
{
    try {
        action();
    } catch (const E& error) {
        if (std::string_view(error.what()) == message) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
            << "message was \"" << error.what() << "\", expected \"" << message << "\"";
    } catch (const std::exception& error) {
        return ::testing::AssertionFailure() << "other error: " << error.what();
    }
    return ::testing::AssertionFailure() << "nothing thrown, expected \"" << message << "\"";
}

inline std::string read_all(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_all(const std::filesystem::path& path, std::string_view data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

/// Files in a folder whose names start with "." and end with ".tmp" (left-over temporary files).
inline int temporary_files_in(const std::filesystem::path& folder)
{
    int count = 0;
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
        const std::string name = item.path().filename().string();
        if (name.starts_with(".") && name.ends_with(".tmp")) {
            ++count;
        }
    }
    return count;
}

/// An input stream buffer that hands out at most `piece` bytes per read, like a pipe or a socket.
class TricklingBuffer : public std::streambuf
{
public:
    TricklingBuffer(std::string data, std::size_t piece)
        : m_data(std::move(data))
        , m_piece(piece)
    {
    }

protected:
    int_type underflow() override
    {
        if (m_pos >= m_data.size()) {
            return traits_type::eof();
        }
        const std::size_t count = std::min(m_piece, m_data.size() - m_pos);
        char* start = m_data.data() + m_pos;
        setg(start, start, start + count);
        m_pos += count;
        return traits_type::to_int_type(*start);
    }
    std::streamsize xsgetn(char* out, std::streamsize count) override
    {
        // One short read per call, as a slow stream gives.
        if (gptr() == egptr() && underflow() == traits_type::eof()) {
            return 0;
        }
        const auto available = static_cast<std::streamsize>(egptr() - gptr());
        const std::streamsize taken = std::min(count, available);
        std::copy_n(gptr(), taken, out);
        gbump(static_cast<int>(taken));
        return taken;
    }

private:
    std::string m_data;
    std::size_t m_piece;
    std::size_t m_pos = 0;
};

/// Hexadecimal text to bytes.
inline std::string unhex(std::string_view hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

inline std::string hex(std::string_view bytes)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out.push_back(DIGITS[static_cast<unsigned char>(c) >> 4]);
        out.push_back(DIGITS[static_cast<unsigned char>(c) & 0x0F]);
    }
    return out;
}

} // namespace qor::interop::testing
