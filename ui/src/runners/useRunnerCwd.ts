// Follows the folder of a runner's shell: asks again 600 ms after each answer while mounted.
import { useEffect, useState } from "react";
import { useApp } from "../appContext";
import { errorText } from "../bridge/commands";

export const CWD_POLL_MS = 600;

/** Keeps the store's folder of the runner current; answers the last failure's text, or null. */
export function useRunnerCwd(runnerId: string | null): string | null {
  const app = useApp();
  const [failure, setFailure] = useState<string | null>(null);
  useEffect(() => {
    if (runnerId === null) return;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const poll = async () => {
      try {
        const cwd = await app.commands.runnerCwd(runnerId);
        if (stopped) return;
        app.store.getState().syncRunnerCwd(runnerId, cwd);
        setFailure(null);
      } catch (error) {
        if (stopped) return;
        setFailure(errorText(error));
      }
      timer = setTimeout(() => void poll(), CWD_POLL_MS);
    };
    void poll();
    return () => {
      stopped = true;
      if (timer !== null) clearTimeout(timer);
      setFailure(null);
    };
  }, [app, runnerId]);
  return failure;
}
