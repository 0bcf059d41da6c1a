/*
 * Checks the order in which download sources are tried: mirrors first, the update URL after them,
 * repeats dropped and failed sources moved to the end. Index and order are separate: a source
 * keeps its index, callers keep their own `tried` flags by index, and move_last changes only the
 * order that next_untried follows.
 */
#include "updater/transfer/source_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostmere {
namespace {

// `text` must be one that update_base_url accepts, since the value is taken out right after the
// check.
UpdateBaseUrl base(const std::string& text) {
    auto url = update_base_url(text);
    EXPECT_TRUE(url) << text;
    return *url;
}

// The texts of the sources in the order a fresh download tries them.
std::vector<std::string> try_order(const SourceList& sources) {
    std::vector<bool> tried(sources.size(), false);
    std::vector<std::string> texts;
    while (const auto index = sources.next_untried(tried)) {
        tried[*index] = true;
        texts.push_back(sources.source(*index).text());
    }
    return texts;
}

TEST(SourceList, TriesTheMirrorsInOrderThenTheUpdateUrl) {
    const SourceList sources({base("http://a.test/x"), base("http://b.test/")}, base("https://updates.test"));
    EXPECT_EQ(try_order(sources),
              (std::vector<std::string>{"http://a.test/x/", "http://b.test/", "https://updates.test/"}));

    const SourceList alone({}, base("https://updates.test"));
    EXPECT_EQ(try_order(alone), std::vector<std::string>{"https://updates.test/"});
}

TEST(SourceList, KeepsASourceListedTwiceAtItsFirstPlace) {
    // Texts are brought to one trailing slash before they are compared, so the a.test entries with
    // no slash and with three are one source.
    const SourceList sources({base("https://updates.test/"), base("http://a.test"), base("http://a.test///")},
                             base("https://updates.test"));
    EXPECT_EQ(try_order(sources), (std::vector<std::string>{"https://updates.test/", "http://a.test/"}));
}

TEST(SourceList, AFailedSourceIsTriedLastByLaterDownloads) {
    SourceList sources({base("http://a.test"), base("http://b.test")}, base("https://updates.test"));
    sources.move_last(0);
    EXPECT_EQ(try_order(sources),
              (std::vector<std::string>{"http://b.test/", "https://updates.test/", "http://a.test/"}));
    // Index 1 still means b, although b now stands first in the order.
    sources.move_last(1);
    EXPECT_EQ(try_order(sources),
              (std::vector<std::string>{"https://updates.test/", "http://a.test/", "http://b.test/"}));
}

TEST(SourceList, ADownloadUnderWayGoesOnAtTheFirstSourceItHasNotTried) {
    SourceList sources({base("http://a.test"), base("http://b.test")}, base("https://updates.test"));
    std::vector<bool> tried(sources.size(), false);
    ASSERT_EQ(sources.next_untried(tried), 0u);
    tried[0] = true;
    // Meanwhile another download found b failing: this one skips it too.
    sources.move_last(1);
    // The order goes from 0, 1, 2 to 0, 2, 1 and then to 2, 1, 0. With 0 already tried, 2 comes
    // next and 1 last.
    sources.move_last(0);
    EXPECT_EQ(sources.next_untried(tried), 2u);
    tried[2] = true;
    EXPECT_EQ(sources.next_untried(tried), 1u);
    tried[1] = true;
    EXPECT_EQ(sources.next_untried(tried), std::nullopt);
}

}  // namespace
}  // namespace ostmere
