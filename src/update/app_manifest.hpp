#pragma once
// The updater's part of the application manifest: the one update endpoint and the public key
// every downloaded release must be signed with. Fixed when the program is built; nothing at run
// time can replace them (a test hands its own values to the release plug-in's constructor).

namespace qv {

// HTTPS on the update host; the path is always "/updates/latest.json".
inline constexpr const char* kUpdateEndpoint = "https://quorvane.mirtoll.com/updates/latest.json";

// One line of 152 base64 characters: the minisign public-key file (comment line and key line).
inline constexpr const char* kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDZBMDI5NDk1QTM2MTUxNApSV1FVRlRaYVNTbWdS"
    "amNBNm5sS0ZNakFGRzF0QzhNRTdRS0FtTm40R2JJbkhlZDBRS2RVWnUyaAo=";

// The manifest's platform key of this build.
inline constexpr const char* kUpdatePlatform = "linux-x86_64";

}  // namespace qv
