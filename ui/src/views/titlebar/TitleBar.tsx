// The window's own title bar: the mark, Home, the open project's name (centred while it has room),
// the crashed services with their menu, the updater, Options and the window controls. The whole
// bar moves the window; presses on its controls stay clicks.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { flushSync } from "react-dom";
import { useApp, useAppStore } from "../../appContext";
import { StateGlyph, StateWord } from "../../controls/badges";
import { Icon, type IconName } from "../../controls/icons";
import { observeResize } from "../../controls/measure";
import { MenuHeading, MenuItem, MenuScroll, MenuSeparator, PopoverMenu, usePressOutside } from "../../controls/PopoverMenu";
import { CHANGES_VIEW, chromeButton, crashChipButton, type ChromeRung } from "../../controls/surfaces";
import { Wordmark } from "../../components/mark/Mark";
import { statusDetail, statusOf } from "../../store/runtime";
import type { AppData, ServiceUiStatus } from "../../store/state";
import type { Project, Service } from "../../store/types";
import { dragHandler } from "../dragRegion";
import { NAME_FLOOR, placeName, placementKey, placementMoved, type BarMetrics, type NamePlacement } from "./namePlacement";
import { WindowControls } from "./WindowControls";

export interface TitleBarCallbacks {
  onSettings: () => void;
  onMcp: () => void;
  onCreateProject: () => void;
  onShortcuts: () => void;
}

interface Crashed {
  service: Service;
  status: ServiceUiStatus;
}

/** Crashed services in the store's order: the open project's, or every project's at Home. */
export function crashedList(s: Pick<AppData, "services" | "statuses">, projectId: string | null): Crashed[] {
  return s.services
    .filter((svc) => projectId === null || svc.project_id === projectId)
    .map((service) => ({ service, status: statusOf(s.statuses, service.id) }))
    .filter((c) => c.status.state === "crashed");
}

function BarButton(props: {
  label: string;
  icon: IconName;
  rung: ChromeRung;
  collapsed: boolean;
  expanded?: boolean;
  onClick: () => void;
}) {
  return (
    <button
      type="button"
      onClick={props.onClick}
      title={props.collapsed ? props.label : undefined}
      aria-label={props.collapsed ? props.label : undefined}
      aria-expanded={props.expanded}
      data-effect={CHANGES_VIEW}
      data-rung={props.rung}
      className={chromeButton(props.rung)}
    >
      <Icon name={props.icon} />
      {!props.collapsed && <span>{props.label}</span>}
    </button>
  );
}

const CENTRED: NamePlacement = { mode: "centred", left: 0, width: 0 };

interface TitleBarProps extends TitleBarCallbacks {
  project: Project | null;
  /** The update control, when the page has one. */
  updater?: ReactNode;
}

export function TitleBar({ project, updater, onSettings, onMcp, onCreateProject, onShortcuts }: TitleBarProps) {
  const app = useApp();
  const { store, shell } = app;
  const update = useAppStore((s) => s.update);
  const projects = useAppStore((s) => s.projects);
  const services = useAppStore((s) => s.services);
  const statuses = useAppStore((s) => s.statuses);
  const projectId = project?.id ?? null;
  const crashed = crashedList({ services, statuses }, projectId);

  const [menu, setMenu] = useState<"crashed" | "menu" | null>(null);
  const [placement, setPlacement] = useState<NamePlacement>(CENTRED);
  const bar = useRef<HTMLElement>(null);
  const leftGroup = useRef<HTMLDivElement>(null);
  const rightGroup = useRef<HTMLDivElement>(null);
  const nameRef = useRef<HTMLHeadingElement>(null);
  const cache = useRef<{ key: string; metrics: BarMetrics } | null>(null);
  const modeRef = useRef(placement);
  modeRef.current = placement;

  const keyParts = useRef({ crashed: 0, projectOpen: false, update: update as { kind: string } });
  keyParts.current = { crashed: crashed.length, projectOpen: project !== null, update: update as { kind: string } };
  const menuGroup = useRef<HTMLDivElement>(null);

  const measure = useCallback(() => {
    const el = bar.current;
    if (!el || !leftGroup.current || !rightGroup.current) return;
    // Without a project there is no name to place: reading the bar would only force a layout,
    // and Home is the first frame a start shows.
    if (!nameRef.current) {
      if (placementMoved(modeRef.current, CENTRED)) setPlacement(CENTRED);
      return;
    }
    const style = getComputedStyle(el);
    const barBox = el.getBoundingClientRect();
    const fullKey = placementKey({ barHeight: barBox.height, padLeft: parseFloat(style.paddingLeft) || 0, ...keyParts.current });
    const held = modeRef.current;
    if (cache.current?.key !== fullKey) {
      if (held.mode === "left") {
        // Measure again next pass, with the labels shown as in the centred arrangement.
        setPlacement({ ...held, mode: "centred" });
        return;
      }
      const name = nameRef.current;
      cache.current = {
        key: fullKey,
        metrics: {
          width: el.clientWidth,
          leftEnd: leftGroup.current.getBoundingClientRect().right - barBox.left,
          rightWidth: rightGroup.current.getBoundingClientRect().width,
          padR: parseFloat(style.paddingRight) || 0,
          gap: parseFloat(style.columnGap) || 0,
          advance: 0.6 * (parseFloat(getComputedStyle(name).fontSize) || 0),
        },
      };
    }
    const metrics = { ...cache.current.metrics, width: el.clientWidth };
    const next = placeName(metrics, {
      leftGroupRight: leftGroup.current.getBoundingClientRect().right - barBox.left,
      rightGroupLeft: rightGroup.current.getBoundingClientRect().left - barBox.left,
    });
    if (placementMoved(held, next)) setPlacement(next);
  }, []);

  useLayoutEffect(() => {
    measure();
    let live = true;
    queueMicrotask(() => live && measure());
    return () => {
      live = false;
    };
  });
  useLayoutEffect(() => (bar.current ? observeResize(bar.current, measure) : undefined), [measure]);

  // Menus close when the open project changes and on a press outside the group that holds them.
  useEffect(() => setMenu(null), [projectId]);
  usePressOutside(menu !== null, [menuGroup], () => setMenu(null));
  useEffect(() => {
    if (menu === "crashed" && crashed.length === 0) setMenu(null);
  }, [menu, crashed.length]);

  const choose = (callback: () => void) => {
    flushSync(() => setMenu(null));
    callback();
  };
  const collapsed = placement.mode === "left";
  const projectName = (id: string) => projects.find((p) => p.id === id)?.name ?? id;
  const restartLabel = projectId === null ? "Restart all crashed" : crashed.length === 2 ? "Restart both" : "Restart all";

  return (
    <header
      ref={bar}
      data-bar="title bar"
      data-name-floor={project ? String(NAME_FLOOR) : undefined}
      data-collapses-at={project ? "name floor" : undefined}
      data-names={project ? undefined : "none"}
      onMouseDown={dragHandler(shell)}
      className={`relative flex h-[var(--titlebar-height)] shrink-0 items-center gap-2 border-b border-edge bg-panel ${
        app.windowsBranch ? "pl-3 pr-0" : "pl-[var(--titlebar-inset)] pr-3"
      }`}
    >
      <div ref={leftGroup} className="flex shrink-0 items-center gap-2">
        <Wordmark />
        {project && <BarButton label="Home" icon="home" rung="subtle" collapsed={collapsed} onClick={() => store.getState().goHome()} />}
      </div>
      <span className="flex-1" />
      {project && (
        <h1
          ref={nameRef}
          data-name="project"
          data-align={placement.mode}
          title={project.name}
          style={{ left: placement.left, width: placement.width }}
          className={`absolute top-0 flex h-full items-center overflow-hidden text-title font-semibold text-fg ${
            placement.mode === "centred" ? "justify-center" : "justify-start"
          }`}
        >
          <span className="truncate">{project.name}</span>
        </h1>
      )}
      <div ref={rightGroup} className="relative flex h-full shrink-0 items-center gap-2">
        <div ref={menuGroup} className="flex items-center gap-2">
          {crashed.length > 0 && (
            <div className="relative">
              <button
                type="button"
                aria-expanded={menu === "crashed"}
                onClick={() => setMenu((m) => (m === "crashed" ? null : "crashed"))}
                className={crashChipButton()}
                data-effect={CHANGES_VIEW}
              >
                <StateGlyph state="crashed" />
                <span className="tabular-nums">{crashed.length}</span> <StateWord state="crashed" on="wash" />
              </button>
              {menu === "crashed" && (
                <PopoverMenu align="right" label="Crashed services" onClose={() => setMenu(null)}>
                  <MenuHeading>Crashed</MenuHeading>
                  <MenuScroll>
                    {crashed.map(({ service, status }) => (
                      <MenuItem
                        key={service.id}
                        marker={<StateGlyph state="crashed" />}
                        label={service.name}
                        qualifier={projectId === null ? projectName(service.project_id) : undefined}
                        meta={statusDetail(status) ?? undefined}
                        onClick={() => {
                          setMenu(null);
                          store.getState().openLogTab(service.id);
                        }}
                      />
                    ))}
                  </MenuScroll>
                  <MenuSeparator />
                  <MenuItem
                    label={restartLabel}
                    marker={<Icon name="restart" size={3} />}
                    onClick={() => {
                      setMenu(null);
                      store.getState().restartServices(crashed.map((c) => c.service.id));
                    }}
                  />
                </PopoverMenu>
              )}
            </div>
          )}
          {updater}
          <div className="relative">
            <BarButton
              label="Options"
              icon="menu"
              rung="bare"
              collapsed={collapsed}
              expanded={menu === "menu"}
              onClick={() => setMenu((m) => (m === "menu" ? null : "menu"))}
            />
            {menu === "menu" && (
              <PopoverMenu align="right" label="Options" onClose={() => setMenu(null)}>
                <MenuItem label="Create project" onClick={() => choose(onCreateProject)} />
                <MenuItem label="Keyboard shortcuts" onClick={() => choose(onShortcuts)} />
                <MenuItem label="MCP" onClick={() => choose(onMcp)} />
                <MenuItem label="Settings" onClick={() => choose(onSettings)} />
              </PopoverMenu>
            )}
          </div>
        </div>
        {app.windowsBranch && <WindowControls />}
      </div>
    </header>
  );
}
