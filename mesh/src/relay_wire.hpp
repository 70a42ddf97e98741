#pragma once
// What endpoints and `orvane-relay` say to each other.
//
// Every connection to a relay starts with one HTTP/1.1 request head (at most 4,096 bytes, within
// 10 s of connecting). Paths are appended to the relay URL's own path:
//
//   GET /ping                  200, "pong". The relay watch probes it.
//   GET /register              (with "Upgrade: orvane-relay/1" and "Connection: Upgrade")
//                              101, then frames both ways (below): the endpoint registers its id.
//   GET /dial/{id}             (upgrade) a dial of the endpoint with that id (64 hex digits). 404 at
//                              once when no endpoint of that id is registered; 504 when it does not
//                              come for the dial within 10 s; 101 once it came: from then on the
//                              relay copies bytes both ways, unread, between the dialler and it.
//   GET /accept/{token}        (upgrade) the registered endpoint's fresh connection for the dial
//                              the token names (32 hex digits); 101, then spliced as above; 404
//                              when no dial waits under that token.
//
// Refusals are ordinary HTTP answers with a short text body, and the connection closes after them.
//
// Frames on a registration: one byte of type, two bytes of payload length (big-endian, at most
// 1,024), the payload.
//
//   relay -> endpoint  challenge   32 random bytes, the first frame
//   endpoint -> relay  hello       the endpoint id (32 bytes) and its Ed25519 signature (64 bytes)
//                                  of kSignContext followed by the challenge
//   relay -> endpoint  registered  empty: the id is registered; a newer registration of the same
//                                  id replaces it (the older one gets "refused" and is closed)
//   relay -> endpoint  refused     a reason in UTF-8; the relay closes the connection
//   endpoint -> relay  ping        8 bytes, echoed as pong; a registration silent for 90 s is dropped
//   relay -> endpoint  pong        the ping's 8 bytes
//   relay -> endpoint  dial        a 16-byte token: open a fresh connection with /accept/{token}
//
// The signature's context makes it good for this registration and for nothing else.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orvane::mesh::relay {

inline constexpr std::string_view kUpgrade = "orvane-relay/1";
inline constexpr std::string_view kSignContext = "orvane relay registration 1\n";
inline constexpr std::size_t kHeadLimit = 4'096;
inline constexpr std::size_t kMaxPayload = 1'024;
inline constexpr std::size_t kChallengeSize = 32;
inline constexpr std::size_t kTokenSize = 16;
inline constexpr std::chrono::seconds kHeadTime{10};
inline constexpr std::chrono::seconds kDialWait{10};
inline constexpr std::chrono::seconds kRegistrationIdle{90};
// The reason given to a registration that a newer one of the same id replaced.
inline constexpr std::string_view kReplaced = "replaced by a newer registration";

enum class Frame : std::uint8_t { challenge = 1, hello = 2, registered = 3, refused = 4, ping = 5, pong = 6, dial = 7 };

std::string frame(Frame type, std::string_view payload);

struct Parsed {
    Frame type;
    std::string payload;
};
// Takes the first frame off the front of `buffer` when it is all there; nothing while it is not;
// an error for a frame of an unknown type or too long.
Result<std::optional<Parsed>> take_frame(std::string& buffer);

// What the endpoint signs: the context and the challenge.
std::string signed_text(std::string_view challenge);

// An HTTP/1.1 request or answer head. Header names are kept in lower case.
struct Head {
    std::string method, target;  // a request's
    int status = 0;              // an answer's
    std::map<std::string, std::string, std::less<>> headers;
    bool upgrade() const;        // asks for (or grants) the relay's upgrade
    std::optional<std::size_t> content_length() const;
};
Result<Head> parse_request(std::string_view head);
Result<Head> parse_answer(std::string_view head);

// Heads we send.
std::string upgrade_request(std::string_view host, std::string_view target);
std::string switching_answer();
// An answer with a short text body; the connection closes after it.
std::string text_answer(int status, std::string_view reason, std::string_view body);

}  // namespace orvane::mesh::relay
