// A project's links on one line; those that do not fit fold behind a "+N more" button, and the row
// can be expanded to wrap and show them all. Every link opens through the system's opener.
import { useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { useApp, useAppStore } from "../../appContext";
import { columnGap, innerWidth, observeResize, widthOf } from "../../controls/measure";
import { chromeButton } from "../../controls/surfaces";
import { activeTabOfView } from "../../store/tabs";
import { OVERVIEW } from "../../store/state";
import type { ProjectLink } from "../../store/types";
import { linkFit, openableHref } from "./linkFit";

interface Measures {
  widths: number[];
  more: number;
  fixed: number;
}

export function LinkRow({ links, trailing }: { links: ProjectLink[]; trailing?: ReactNode }) {
  const { shell, store } = useApp();
  const scale = useAppStore((s) => s.display.text_scale);
  const row = useRef<HTMLDivElement>(null);
  const [expanded, setExpanded] = useState(false);
  const [measures, setMeasures] = useState<{ key: string; value: Measures } | null>(null);
  const [fit, setFit] = useState(links.length);

  const key = `${scale}|${links.map((l) => `${l.id}\u0000${l.label}\u0000${l.url}`).join("\u0001")}`;
  const measuring = measures?.key !== key;

  useLayoutEffect(() => {
    const el = row.current;
    if (!measuring || !el) return;
    const gap = columnGap(el);
    const children = [...el.children] as HTMLElement[];
    const widths = children.filter((c) => c.hasAttribute("data-link")).map(widthOf);
    const more = widthOf(el.querySelector("[data-measure-more]"));
    const fixed = children
      .filter((c) => !c.hasAttribute("data-link") && !c.hasAttribute("data-measure-more"))
      .reduce((sum, c) => sum + widthOf(c) + gap, 0);
    setMeasures({ key, value: { widths, more, fixed } });
  }, [measuring, key]);

  useLayoutEffect(() => {
    const el = row.current;
    if (measuring || !el || !measures) return;
    return observeResize(el, () => {
      const { widths, more, fixed } = measures.value;
      setFit(linkFit(widths, columnGap(el), innerWidth(el), fixed, more));
    });
  }, [measuring, measures]);

  const open = (url: string) => {
    shell.invoke("plugin:opener|open_url", { url }).catch((error) => {
      const s = store.getState();
      const tab = activeTabOfView(s);
      if (tab === OVERVIEW) {
        console.warn("open link:", error);
        return;
      }
      s.appendLogs(tab, [{ stream: "system", text: `quorvane: could not open ${url}`, spans: [], ts: Date.now() }]);
    });
  };

  const showAll = measuring || expanded;
  const shown = showAll ? links : links.slice(0, fit);
  const hidden = links.length - Math.min(fit, links.length);
  return (
    <div
      ref={row}
      data-links
      className={`flex min-w-0 flex-1 items-center gap-x-3 gap-y-1 ${expanded && !measuring ? "flex-wrap" : "flex-nowrap overflow-hidden"}`}
    >
      {shown.map((link) => (
        <a
          key={link.id}
          data-link
          href={openableHref(link.url)}
          title={link.url}
          onClick={(event) => {
            event.preventDefault();
            open(link.url);
          }}
          className="inline-flex shrink-0 items-center gap-1 whitespace-nowrap text-body text-fg-secondary underline hover:text-fg"
        >
          {link.label}
          <span aria-hidden="true" className="text-label no-underline">
            ↗
          </span>
        </a>
      ))}
      {measuring && (
        <span data-measure-more aria-hidden="true" className={`${chromeButton("bare")} invisible absolute`}>
          +88 more
        </span>
      )}
      {!measuring && !expanded && hidden > 0 && (
        <button type="button" aria-expanded={false} onClick={() => setExpanded(true)} className={chromeButton("bare")}>
          {`+${hidden} more`}
        </button>
      )}
      {!measuring && expanded && hidden > 0 && (
        <button type="button" aria-expanded={true} onClick={() => setExpanded(false)} className={chromeButton("bare")}>
          Fewer
        </button>
      )}
      {trailing !== undefined && <span className="ml-auto flex shrink-0 items-center">{trailing}</span>}
    </div>
  );
}
