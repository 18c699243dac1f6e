#pragma once
// Every duration the program waits for, in one place, with its default.
// Tests shrink them; one real-time test per behaviour keeps the defaults honest.

#include <chrono>

namespace qv {

using std::chrono::milliseconds;

struct Timings {
    // --- diagnostics ---
    // How long a caller waits for the writer thread's answer before taking the fallback.
    milliseconds diagnostics_status_deadline{500};
    milliseconds diagnostics_request_deadline{1000};
    milliseconds diagnostics_flush_deadline{250};
    // Identical events within this window are counted into the first record, not stored again.
    milliseconds diagnostics_repeat_window{10000};
    // Retention and the metadata write run this often; a scope's rate bucket idle this long goes.
    milliseconds diagnostics_maintenance_interval{60000};
    milliseconds diagnostics_bucket_idle{60000};
    // Stored events are kept this long (and no longer than this since the run started); an
    // incident is kept for its own span.
    milliseconds diagnostics_event_retention{86'400'000};
    milliseconds diagnostics_incident_retention{604'800'000};
    // A snapshot without its own window covers this span before now (or the incident).
    milliseconds diagnostics_snapshot_window{900'000};

    // --- configuration ---

    // --- process layer ---
    // How long a sweep, the guard or the closing of the table waits for a killed job cgroup to
    // empty before removing it (the kernel ends its members asynchronously).
    milliseconds tree_cleanup_wait{2000};
    // How often the end of a run looks whether its killed job cgroup has emptied.
    milliseconds job_empty_poll{2};

    // --- terminal sessions ---
    // How long input for a terminal may wait in all, for its writer lock and for the terminal
    // to take the bytes, before it fails with EAGAIN: a child that stops reading stalls only
    // its own session, and only this long.
    milliseconds terminal_write_wait{2000};
    // The user's login shell, asked for the environment of terminal children: its time limit,
    // and how long its answer is reused (a project start spawns many shells at once).
    milliseconds login_shell_limit{3000};
    // After the limit, how long the hung-up login shell may take to run its exit traps.
    milliseconds login_shell_hangup_grace{300};
    milliseconds login_env_cache{10000};

    // --- service runtime ---
    // A stop waits this long for the exit before it kills the tree again; adopted processes
    // that still run this long after their stop are killed again.
    milliseconds stop_escalation{5000};
    milliseconds adopted_rekill{5000};
    // Crashes within this wait are announced in one notification.
    milliseconds crash_notification_delay{1500};
    // Shut-down: how long starting services get to produce a process id, how often that is
    // polled, and the pause before every collected tree is killed a second time.
    milliseconds shutdown_pid_wait{600};
    milliseconds shutdown_pid_poll{50};
    milliseconds shutdown_second_kill{400};
    // How long a shut-down waits for the runtime's tasks to end once it has killed every tree
    // (each is bounded by its own limits; this only keeps a broken one from hanging the exit).
    milliseconds shutdown_task_wait{10000};
    // Readiness probe: how often a probe checks that its run still waits for readiness (also
    // the poll for a port scan newer than an answer), the pause between attempts, the limits of
    // one request, and the age of a run from which its results count as slow.
    milliseconds readiness_watch{50};
    milliseconds readiness_pause{1000};
    milliseconds readiness_connect_limit{2000};
    milliseconds readiness_request_limit{2000};
    milliseconds readiness_slow_mark{30000};
    // The metrics sampler's sleep between two passes.
    milliseconds metrics_interval{2000};
    // Listener scans: how long the listing of listening sockets and each docker query (ps,
    // inspect) may take; the port monitor's period; how often the conflict watch looks whether a
    // crashed run's output has ended (at most 20 times).
    milliseconds listener_scan_limit{6000};
    milliseconds docker_query_limit{3000};
    // After a docker listing that no engine answered, the port monitor starts the client again
    // only this long after, unless an engine socket appears or its configuration changes first.
    milliseconds docker_retry{60000};
    milliseconds port_monitor_interval{2000};
    milliseconds conflict_output_poll{25};
    // A restart waits at most this long for the stopped run to end before it starts again.
    milliseconds restart_exit_wait{8000};
    // Recovery: `docker stop` of a container holding a port may take this long; replace looks at
    // the port this often, ends the native holders once more this long after the last was
    // stopped, and gives up this long after it.
    milliseconds docker_stop_limit{15000};
    milliseconds recovery_poll{200};
    milliseconds recovery_rekill{5000};
    milliseconds recovery_give_up{8000};
    // An action's output reaches the front end in batches at most this often.
    milliseconds action_log_flush{80};
    // A stopped runner's tree is killed again after this pause.
    milliseconds runner_rekill{400};

    // --- agent endpoint ---
    // A connection's request line must arrive within this limit (a silent client holds one of
    // the listener's permits at most this long), and its reply be written within this one.
    milliseconds agent_request_read{10000};
    milliseconds agent_reply_write{2000};
    // How long a page cursor stays valid after the page that issued it (whole seconds count).
    milliseconds page_cursor_lifetime{300'000};
    // The file-system checks of the folders one agent request proposes (realpath, stat, opendir)
    // must answer within this limit; a folder on a hung mount is refused instead of waited for.
    milliseconds agent_folder_checks{2000};

    // --- bridge (quorvane-mcp) ---
    // One tool call's exchange with the desktop program: connecting (all attempts together),
    // the pause before a busy socket is tried again, and the reply to a reading or a changing
    // tool, counted from the moment the request line is built.
    milliseconds bridge_connect_deadline{2000};
    milliseconds bridge_busy_pause{10};
    milliseconds bridge_reading_reply{10000};
    milliseconds bridge_changing_reply{30000};

    // --- updater ---
    // An update request gives up a connection that takes longer than this, and a transfer
    // that moves less than one byte a second for the stall limit.
    milliseconds update_connect_limit{30000};
    milliseconds update_stall_limit{60000};
    // Each step of the check that a new release starts here (the loader on each program, the
    // bridge's --version), before the folders are swapped.
    milliseconds update_loader_check_limit{20000};
    // A new release's start, watched after the swap: its window must be up (the page loaded and
    // drew) within the start limit; the previous release stays until the new program has been
    // up for the settle time, and is put back when the new one ends, or its page fails, before.
    // The watch gives up on a settle that has not been reported within the settled limit.
    milliseconds update_start_limit{30000};
    milliseconds update_settle_time{10000};
    milliseconds update_settled_limit{30000};

    // --- desktop shell ---
    // The tray's refresh sleeps this long between two cycles (from the end of the last one).
    milliseconds tray_refresh_interval{2000};
    // A close request asks the StatusNotifierWatcher whether a tray host is registered; past
    // this it goes by the watcher's last answer.
    milliseconds tray_host_query_limit{500};
    // The capture mode brings the window forward this long after starting the fixture.
    milliseconds capture_present_delay{350};
};

}  // namespace qv
