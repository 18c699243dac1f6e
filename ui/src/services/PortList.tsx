// A service's listening ports, each with Copy and, for a web server, Open.
import { useEffect, useRef, useState } from "react";
import { useApp } from "../appContext";
import { openUrl } from "../bridge/opener";
import { CHANGES_HERE, claimAttributes, quietButton } from "../controls";
import type { ServicePort } from "../store/types";
import { copyText, isWebPort, webAddress } from "./ports";

const COPIED_MS = 1000;

/** Copies a text; the mark of the last copy shows for a second, a newer copy restarts and moves it. */
export function useCopyMark<K>() {
  const [copied, setCopied] = useState<K | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current !== null) clearTimeout(timer.current);
  }, []);
  const copy = async (key: K, text: string) => {
    try {
      await navigator.clipboard.writeText(text);
    } catch (error) {
      console.warn("copy:", error);
      return;
    }
    if (timer.current !== null) clearTimeout(timer.current);
    setCopied(key);
    timer.current = setTimeout(() => {
      timer.current = null;
      setCopied(null);
    }, COPIED_MS);
  };
  return { copied, copy };
}

export function openAddress(shell: ReturnType<typeof useApp>["shell"], url: string): void {
  openUrl(shell, url).catch((error) => console.warn("open:", error));
}

export function PortList({ ports }: { ports: ServicePort[] }) {
  const { shell } = useApp();
  const { copied, copy } = useCopyMark<number>();
  if (ports.length === 0) return null;
  // One grid for all rows, so every Copy sits in one column whether or not its row has an Open.
  return (
    <ul className="grid grid-cols-[1fr_auto_auto] items-center gap-x-2 gap-y-1 px-3 py-2" data-port-list>
      {ports.map((port, i) => (
        <li key={`${port.host}:${port.port}`} className="col-span-3 grid grid-cols-subgrid items-center">
          <span className="select-text font-mono text-body tabular-nums text-fg">{port.port}</span>
          <button
            type="button"
            aria-label={`Copy ${copyText(port)}`}
            onClick={() => void copy(i, copyText(port))}
            className={quietButton("raised")}
            {...claimAttributes({ effect: CHANGES_HERE })}
          >
            {copied === i ? "Copied" : "Copy"}
          </button>
          {isWebPort(port) && (
            <button
              type="button"
              aria-label={`Open ${webAddress(port)}`}
              onClick={() => openAddress(shell, webAddress(port))}
              className={quietButton("raised")}
            >
              Open
            </button>
          )}
        </li>
      ))}
    </ul>
  );
}
