#pragma once
// libcurl, opened on the first request instead of linked. Linked, it and the libraries it brings
// (GnuTLS, LDAP, SASL, Kerberos, SSH) set themselves up before main at every start of the desktop
// program, about 10 ms of it, though most runs make no HTTP request for a while or at all.

#include <curl/curl.h>

#include "common/result.hpp"

namespace qv {

// The libcurl functions the program calls, by their names without the "curl_" prefix.
struct Curl {
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_reset) easy_reset = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_multi_init) multi_init = nullptr;
    decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
    decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&::curl_multi_perform) multi_perform = nullptr;
    decltype(&::curl_multi_poll) multi_poll = nullptr;
    decltype(&::curl_multi_info_read) multi_info_read = nullptr;
};

// Opens libcurl once per process and sets it up after OpenSSL (see init_crypto); every libcurl
// user takes its functions from here. Fails, every time, with the loader's text when the library
// or one of its functions cannot be found.
Result<const Curl*> curl_library();

}  // namespace qv
