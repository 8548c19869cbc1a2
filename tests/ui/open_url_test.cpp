/*
 * Checks that a scoped opener receives the addresses in place of the opener around it, and that
 * the outer one is back once the inner scope ends.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/open_url.hpp"

namespace qor::ui {
namespace {

TEST(OpenUrl, TheSeamReceivesEncodedFileAddressesAndIsRestored)
{
    std::vector<std::string> outer;
    const ScopedUrlOpener first([&outer](const std::string& url) {
        outer.push_back(url);
        return true;
    });
    {
        std::vector<std::string> inner;
        const ScopedUrlOpener second([&inner](const std::string& url) {
            inner.push_back(url);
            return false;
        });
        // The path becomes a file address with the space as %20 and # as %23, which would
        // otherwise start a fragment. False is the inner opener's own answer passed through.
        EXPECT_FALSE(open_file("/tmp/mis documentos/factura #1.html"));
        EXPECT_FALSE(open_url("https://wa.me/18095550100"));
        EXPECT_EQ(inner,
            (std::vector<std::string> {
                "file:///tmp/mis%20documentos/factura%20%231.html", "https://wa.me/18095550100" }));
    }
    EXPECT_TRUE(open_url("mailto:hola@example.com"));
    EXPECT_EQ(outer, (std::vector<std::string> { "mailto:hola@example.com" }));
}

} // namespace
} // namespace qor::ui
