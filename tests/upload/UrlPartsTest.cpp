#include <gtest/gtest.h>

#include <string>

#include "CrashReporter/upload/UrlParts.h"

namespace {

TEST(UrlParts, SplitsSchemeHostPortAndPath)
{
    UrlParts parts;
    ASSERT_TRUE(SplitUrl(L"http://127.0.0.1:8080/store-dump/", parts));
    EXPECT_EQ(parts.scheme, L"http");
    EXPECT_EQ(parts.host, L"127.0.0.1");
    EXPECT_EQ(parts.port, 8080);
    EXPECT_EQ(parts.path, L"/store-dump/");

    ASSERT_TRUE(SplitUrl(L"http://collector.example/store-dump/?mode=ok", parts));
    EXPECT_EQ(parts.path, L"/store-dump/?mode=ok");
}

TEST(UrlParts, MissingPortIsTheSchemesDefault)
{
    UrlParts parts;
    ASSERT_TRUE(SplitUrl(L"http://127.0.0.1/store-dump/", parts));
    EXPECT_EQ(parts.port, INTERNET_DEFAULT_HTTP_PORT);
    ASSERT_TRUE(SplitUrl(L"https://127.0.0.1/store-dump/", parts));
    EXPECT_EQ(parts.scheme, L"https");
    EXPECT_EQ(parts.port, INTERNET_DEFAULT_HTTPS_PORT);
}

TEST(UrlParts, UserAndPasswordAreNotPartOfTheHost)
{
    UrlParts parts;
    ASSERT_TRUE(SplitUrl(L"http://user:secret@127.0.0.1:81/p", parts));
    EXPECT_EQ(parts.host, L"127.0.0.1");
    EXPECT_EQ(parts.port, 81);
    EXPECT_EQ(parts.path, L"/p");
}

TEST(UrlParts, ComponentsLongerThanTheirBuffersAreRefused)
{
    UrlParts parts;
    const std::wstring host255(kHostBufferChars - 1, L'h');
    const std::wstring path255 = L"/" + std::wstring(kPathBufferChars - 2, L'p');
    EXPECT_TRUE(SplitUrl(L"http://" + host255 + L"/p", parts));
    EXPECT_EQ(parts.host, host255);
    EXPECT_TRUE(SplitUrl(L"http://h" + path255, parts));
    EXPECT_EQ(parts.path, path255);

    EXPECT_FALSE(SplitUrl(L"http://" + host255 + L"h/p", parts));
    EXPECT_FALSE(SplitUrl(L"http://h" + path255 + L"p", parts));
    EXPECT_FALSE(SplitUrl(L"http://" + std::wstring(300, L'h') + L":80/p", parts));
    EXPECT_FALSE(SplitUrl(L"abcdefghijklmnopq://h/p", parts));  // 17-character scheme
}

TEST(UrlParts, TextThatIsNoUrlIsRefused)
{
    UrlParts parts;
    EXPECT_FALSE(SplitUrl(L"", parts));
    EXPECT_FALSE(SplitUrl(L"store-dump", parts));
}

TEST(UrlParts, OnlyExactLowerCaseHttpAndHttpsHaveFlags)
{
    DWORD flags = 0;
    ASSERT_TRUE(RequestFlagsFor(L"http", flags));
    EXPECT_EQ(flags, 0x04080000u);
    ASSERT_TRUE(RequestFlagsFor(L"https", flags));
    EXPECT_EQ(flags, 0x04880000u);
    for (const wchar_t* scheme : {L"HTTP", L"Http", L"HTTPS", L"ftp", L"file", L"", L"http "}) {
        flags = 1;
        EXPECT_FALSE(RequestFlagsFor(scheme, flags)) << scheme;
        EXPECT_EQ(flags, 1u);
    }
}

}  // namespace
