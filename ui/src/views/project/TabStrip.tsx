// The tabs of a project's view: Overview, one per open log or terminal, "New terminal", and a more
// menu for the tabs that do not fit. The active tab is always shown.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useApp, useAppStore } from "../../appContext";
import { StateWord } from "../../controls/badges";
import { Icon } from "../../controls/icons";
import { columnGap, innerWidth, observeResize, widthOf } from "../../controls/measure";
import { MenuHeading, MenuScroll, PopoverMenu, usePressOutside } from "../../controls/PopoverMenu";
import { chromeButton, claimAttributes, iconButton } from "../../controls/surfaces";
import { statusOf } from "../../store/runtime";
import { OVERVIEW, type AppData } from "../../store/state";
import { activeTabOfView, openTabsOfView, RUNNER_PREFIX } from "../../store/tabs";
import { placeTabs } from "./tabFit";

export interface StripTab {
  id: string;
  name: string;
  crashed: boolean;
}

/** The open tabs of the current view that still name something, in order. */
export function stripTabs(s: AppData): StripTab[] {
  const out: StripTab[] = [];
  for (const id of openTabsOfView(s)) {
    let name: string | null = s.services.find((svc) => svc.id === id)?.name ?? null;
    if (name === null) {
      for (const p of s.projects) {
        const action = p.actions.find((a) => a.id === id);
        if (action) {
          name = action.name;
          break;
        }
      }
    }
    if (name === null && id.startsWith(RUNNER_PREFIX) && s.runners[id]) name = `Terminal ${s.runners[id].n}`;
    if (name === null) continue;
    out.push({ id, name, crashed: statusOf(s.statuses, id).state === "crashed" });
  }
  return out;
}

const tabsKey = (tabs: StripTab[]) => tabs.map((t) => `${t.id}\u0000${t.name}\u0000${t.crashed ? 1 : 0}`).join("\u0001");

function CloseTab({ tab }: { tab: StripTab }) {
  const { store } = useApp();
  return (
    <button
      type="button"
      title={`Close ${tab.name}`}
      aria-label={`Close ${tab.name}`}
      onClick={() => store.getState().closeTab(tab.id)}
      className={iconButton(tab.crashed ? "wash" : "raised")}
      {...claimAttributes({ kind: "dismissal", recovers: "Open it again from the service" })}
    >
      <Icon name="close" size={3} />
    </button>
  );
}

export function TabStrip() {
  const { store } = useApp();
  const projectId = useAppStore((s) => s.currentProjectId);
  const scale = useAppStore((s) => s.display.text_scale);
  const active = useAppStore(activeTabOfView);
  const listKey = useAppStore((s) => tabsKey(stripTabs(s)));
  // Rebuilt only when an id, a name or a crashed flag changes.
  const tabs = useMemo(() => stripTabs(store.getState()), [store, listKey]);

  const strip = useRef<HTMLDivElement>(null);
  const moreButton = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const [measured, setMeasured] = useState<{ key: string; widths: number[]; fixed: number; more: number } | null>(null);
  const [placement, setPlacement] = useState<{ of: string; at: number[] } | null>(null);
  const [menuOpen, setMenuOpen] = useState(false);

  const measureKey = `${scale}|${listKey}`;
  const measuring = measured?.key !== measureKey;

  useLayoutEffect(() => {
    const el = strip.current;
    if (!measuring || !el) return;
    const gap = columnGap(el);
    const children = [...el.children] as HTMLElement[];
    const spacer = el.querySelector<HTMLElement>("[data-strip-spacer]");
    const fixed =
      children
        .filter((c) => !c.hasAttribute("data-log-tab") && !c.hasAttribute("data-measure-more") && !c.hasAttribute("data-strip-spacer"))
        .reduce((sum, c) => sum + widthOf(c) + gap, 0) +
      (spacer ? parseFloat(getComputedStyle(spacer).minWidth) || 0 : 0) +
      gap;
    setMeasured({
      key: measureKey,
      widths: children.filter((c) => c.hasAttribute("data-log-tab")).map(widthOf),
      fixed,
      more: widthOf(el.querySelector("[data-measure-more]")),
    });
  }, [measuring, measureKey]);

  const activeIndex = tabs.findIndex((t) => t.id === active);
  useLayoutEffect(() => {
    const el = strip.current;
    if (measuring || !el || !measured) return;
    return observeResize(el, () => {
      const at = placeTabs({
        widths: measured.widths,
        fixed: measured.fixed,
        more: measured.more,
        gap: columnGap(el),
        room: innerWidth(el),
        active: activeIndex >= 0 ? activeIndex : null,
      });
      setPlacement((held) => {
        if (at === null) return held === null ? held : null;
        if (held && held.of === listKey && held.at.join() === at.join()) return held;
        return { of: listKey, at };
      });
    });
  }, [measuring, measured, activeIndex, listKey]);

  const placed = !measuring && placement !== null && placement.of === listKey;
  const visible = placed ? placement.at.map((i) => tabs[i]) : tabs;
  const hidden = placed ? tabs.filter((_, i) => !placement.at.includes(i)) : [];

  useEffect(() => setMenuOpen(false), [projectId]);
  useEffect(() => {
    if (hidden.length === 0) setMenuOpen(false);
  }, [hidden.length]);
  usePressOutside(menuOpen, [moreButton, menu], () => setMenuOpen(false));

  const select = (id: string) => store.getState().setActiveTab(id);
  const tabClass = (id: string, crashed: boolean) => {
    const on = id === active;
    // Only the active tab is in full colour; a crashed name is semibold whether active or not.
    return `flex min-w-0 items-center gap-1.5 self-stretch border-b-2 px-2 text-body ${on ? "border-accent text-fg" : "border-transparent text-fg-dim hover:text-fg"} ${
      on || crashed ? "font-semibold" : ""
    }`;
  };

  return (
    <div className="relative shrink-0 border-b border-edge bg-panel">
      <div ref={strip} role="tablist" className="flex h-[var(--bar-height)] items-stretch gap-1 overflow-hidden px-2">
        {/* Never squeezed: the fit measures it while every tab shows, which can overflow the strip. */}
        <button
          type="button"
          role="tab"
          aria-selected={active === OVERVIEW}
          onClick={() => select(OVERVIEW)}
          className={`${tabClass(OVERVIEW, false)} shrink-0`}
        >
          Overview
        </button>
        {visible.map((tab) => (
          <div
            key={tab.id}
            data-log-tab
            className={`flex min-w-0 max-w-[calc(var(--pad-1)*48)] shrink-0 items-center ${tab.crashed ? "bg-crashed-wash" : ""}`}
          >
            <button type="button" role="tab" aria-selected={tab.id === active} onClick={() => select(tab.id)} className={tabClass(tab.id, tab.crashed)}>
              <span className="min-w-0 truncate">{tab.name}</span>
              {tab.crashed && <StateWord state="crashed" on="wash" className="shrink-0 text-label" />}
            </button>
            <CloseTab tab={tab} />
          </div>
        ))}
        <button
          type="button"
          title="New terminal"
          aria-label="New terminal"
          onClick={() => store.getState().newRunnerTab()}
          className={`${iconButton("raised")} self-center`}
          {...claimAttributes({ kind: "make-one", recovers: "Close the terminal" })}
        >
          <Icon name="plus" size={3} />
        </button>
        <span data-strip-spacer className="min-w-[calc(var(--pad-1)*4)] flex-1" />
        {measuring && (
          <span data-measure-more aria-hidden="true" className={`${chromeButton("bare")} invisible self-center`}>
            +88 more
            <Icon name="disclosed" size={3} />
          </span>
        )}
        {hidden.length > 0 && (
          <button
            ref={moreButton}
            type="button"
            aria-expanded={menuOpen}
            onClick={() => setMenuOpen((open) => !open)}
            className={`${chromeButton("bare")} self-center`}
          >
            {`+${hidden.length} more`}
            <Icon name="disclosed" size={3} />
          </button>
        )}
      </div>
      {menuOpen && hidden.length > 0 && (
        <div ref={menu} className="absolute right-2 top-0 h-full">
          <PopoverMenu align="right" label="Tabs not shown" onClose={() => setMenuOpen(false)}>
            <MenuHeading>Not shown</MenuHeading>
            <MenuScroll className="max-h-[calc(var(--pad-1)*56)]">
              {hidden.map((tab) => (
                <div key={tab.id} className={`flex items-center ${tab.crashed ? "bg-crashed-wash" : ""}`}>
                  <button
                    type="button"
                    onClick={() => {
                      select(tab.id);
                      setMenuOpen(false);
                    }}
                    className="flex min-h-7 min-w-0 flex-1 items-center gap-1.5 px-3 py-1 text-left text-body text-fg hover:bg-highlight-chrome"
                  >
                    <span className={`min-w-0 truncate ${tab.crashed ? "font-semibold" : ""}`}>{tab.name}</span>
                    {tab.crashed && <StateWord state="crashed" on="wash" className="shrink-0 text-label" />}
                  </button>
                  <CloseTab tab={tab} />
                </div>
              ))}
            </MenuScroll>
          </PopoverMenu>
        </div>
      )}
    </div>
  );
}
