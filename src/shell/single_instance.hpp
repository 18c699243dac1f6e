#pragma once
// One running instance per user: the first launch holds "instance.lock" in the runtime folder
// and listens on "instance.sock" beside it; a later launch finds the lock held, sends its
// hand-over (arguments, working folder, activation token) over the socket, waits for the
// answer that the running instance has shown its window, and ends. Nothing here touches GTK.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "platform/unique_fd.hpp"

namespace qv::shell {

using std::chrono::milliseconds;

struct Handover {
    std::vector<std::string> args;
    std::string cwd;
    // The launcher's startup-notification or activation token; empty when it gave none.
    std::string activation_token;
};

// One line: compact JSON {"args", "cwd", "activation_token"} and a line feed.
std::string handover_line(const Handover& handover);
Result<Handover> read_handover(std::string_view line);

struct InstanceTimings {
    // How long a later launch waits for the running instance to answer one hand-over.
    milliseconds answer_wait{5000};
    // The pause between two tries while the lock holder has no socket to answer on yet (it is
    // starting) or does not answer (it is quitting and will let the lock go).
    milliseconds retry_pause{100};
    // After this long without taking the lock or handing over, the launch gives up.
    milliseconds give_up{10000};
    // How long the running instance waits for a connected launch to send its line.
    milliseconds read_limit{2000};
};

struct FirstInstance {
    UniqueFd lock;      // held until the process ends
    UniqueFd listener;  // listening, non-blocking
    std::filesystem::path socket_path;
};
struct HandedOver {};

inline constexpr const char* kInstanceLockName = "instance.lock";
inline constexpr const char* kInstanceSocketName = "instance.sock";

// Takes the lock (becoming the one instance) or hands this launch over to the instance that
// holds it. The runtime folder is created owner-only when missing and refused otherwise.
Result<std::variant<FirstInstance, HandedOver>> claim_instance(
    const std::filesystem::path& runtime_dir, const Handover& mine,
    const InstanceTimings& timings = {});

// The lock an update's new program inherited from the instance it replaces (held across the
// exec, so no launch took it in between): kept when it is this folder's lock and held, with a
// socket listening again; none otherwise (the descriptor is closed and the launch claims as any).
std::optional<FirstInstance> keep_inherited_instance(const std::filesystem::path& runtime_dir,
                                                     UniqueFd lock);

// The running instance's side: a thread that accepts hand-overs from the same user, one at a
// time. on_handover returns true once the launch has been dealt with; only then is it answered.
class InstanceListener {
  public:
    InstanceListener(UniqueFd listener, std::function<bool(Handover)> on_handover,
                     milliseconds read_limit = InstanceTimings{}.read_limit);
    ~InstanceListener();  // stops accepting and joins the thread
    InstanceListener(const InstanceListener&) = delete;
    InstanceListener& operator=(const InstanceListener&) = delete;

  private:
    void serve();
    void serve_one(int fd);

    UniqueFd listener_;
    UniqueFd stop_read_;
    UniqueFd stop_write_;
    std::function<bool(Handover)> on_handover_;
    milliseconds read_limit_;
    std::thread thread_;
};

}  // namespace qv::shell
