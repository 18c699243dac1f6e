// Minimize, maximize or restore, and close, drawn by the page since the window has no frame.
import { useCallback, useEffect, useState } from "react";
import { useApp } from "../../appContext";
import { Icon, type IconName } from "../../controls/icons";
import { claimAttributes } from "../../controls/surfaces";

export function WindowControls() {
  const { shell } = useApp();
  const [maximized, setMaximized] = useState(false);

  const read = useCallback(
    (label: string) =>
      shell
        .invoke<boolean>("plugin:window|is_maximized")
        .then((value) => setMaximized(value === true))
        .catch((error) => console.warn(label, error)),
    [shell],
  );

  useEffect(() => {
    if (!shell.inShell) return;
    let stopped = false;
    void read("read maximized:");
    const watching = shell.listen("window-resized", () => {
      if (!stopped) void read("watch maximized:");
    });
    watching.catch((error) => console.warn("watch maximized:", error));
    return () => {
      stopped = true;
      watching.then((unlisten) => unlisten(), () => undefined);
    };
  }, [shell, read]);

  const run = (op: string, after?: () => void) => {
    if (!shell.inShell) return;
    shell
      .invoke(`plugin:window|${op}`)
      .then(after)
      .catch((error) => console.warn(`window ${op}:`, error));
  };

  const buttons: Array<{ label: string; icon: IconName; recovers: string; press: () => void; danger?: boolean }> = [
    { label: "Minimize", icon: "minimize", recovers: "Restore from taskbar", press: () => run("minimize") },
    maximized
      ? { label: "Restore", icon: "restore", recovers: "Maximize", press: () => run("toggle_maximize", () => void read("read maximized:")) }
      : { label: "Maximize", icon: "maximize", recovers: "Restore", press: () => run("toggle_maximize", () => void read("read maximized:")) },
    { label: "Close", icon: "close", recovers: "Open Quorvane from system tray", press: () => run("close"), danger: true },
  ];
  return (
    <div className="flex h-full shrink-0 items-stretch" data-window-controls>
      {buttons.map((b) => (
        <button
          key={b.label}
          type="button"
          title={b.label}
          aria-label={b.label}
          onClick={b.press}
          className={`inline-flex w-[var(--titlebar-height)] items-center justify-center text-fg-secondary transition-colors duration-hover ${
            b.danger ? "hover:bg-crashed hover:text-on-accent" : "hover:bg-highlight-chrome hover:text-fg"
          }`}
          {...claimAttributes({ kind: "window-control", recovers: b.recovers })}
        >
          <Icon name={b.icon} />
        </button>
      ))}
    </div>
  );
}
