// What a starting service waits for: the readiness probe's last finding and, once the wait is slow,
// how long it has lasted, counted on between status updates.
import { useEffect, useState } from "react";
import { useAppStore } from "../appContext";
import { CHANGES_VIEW, claimAttributes, quietButton, type Surface } from "../controls";
import { isWaitingForReadiness, readinessElapsed, readinessText } from "./recovery";

const TICK_MS = 1000;

export function ReadinessDetail({ serviceId, on = "raised" }: { serviceId: string; on?: Surface }) {
  const view = useAppStore((s) => s.runtimeViews[serviceId]);
  const openLogTab = useAppStore((s) => s.openLogTab);
  const revision = view?.revision ?? -1;
  const kind = view?.readiness?.kind;
  const [anchor, setAnchor] = useState({ revision, time: Date.now() });
  const [now, setNow] = useState(() => Date.now());

  useEffect(() => {
    const time = Date.now();
    setAnchor({ revision, time });
    setNow(time);
  }, [revision, kind]);

  useEffect(() => {
    if (kind !== "waiting") return;
    const timer = setInterval(() => setNow(Date.now()), TICK_MS);
    return () => clearInterval(timer);
  }, [kind]);

  if (!view || !view.readiness || !isWaitingForReadiness(view)) return null;
  const readiness = view.readiness;
  const seconds = Math.floor(readinessElapsed(view, anchor, now) / 1000);

  return (
    <div className="flex flex-col gap-0.5 px-3 py-2 text-body text-fg-secondary" data-readiness>
      {readiness.slow && <p>{`Still waiting for web server · ${seconds}s`}</p>}
      <p>{readinessText(readiness)}</p>
      {readiness.url && <p className="select-text truncate font-mono text-fg-dim">{readiness.url}</p>}
      <div>
        <button type="button" onClick={() => openLogTab(serviceId)} className={quietButton(on)} {...claimAttributes({ effect: CHANGES_VIEW })}>
          View logs
        </button>
      </div>
    </div>
  );
}
