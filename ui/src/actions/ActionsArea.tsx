// A project's actions as buttons in groups. A click runs an action; a group being arranged lets its
// actions be dragged or moved to another group, renames itself, and opens an action's editor on click.
import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent, type RefObject } from "react";
import { useApp, useAppStore } from "../appContext";
import {
  CHANGES_HERE,
  CHANGES_VIEW,
  chipButton,
  claimAttributes,
  DisclosureButton,
  Icon,
  iconButton,
  MenuItem,
  MenuScroll,
  PopoverMenu,
  quietButton,
} from "../controls";
import { collapseKey, effectiveActionGroups } from "../store/definitions";
import type { Project, ProjectAction } from "../store/types";
import { ActionIcon } from "./ActionIcon";
import { groupViews, newGroupName, type GroupView } from "./groups";

export const DRAG_THRESHOLD_PX = 4;
export const SCROLL_EDGE_PX = 48;
export const SCROLL_STEP_PX = 12;

interface ActionsAreaProps {
  project: Project;
  onAdd: (groupId: string) => void;
  onEdit: (action: ProjectAction) => void;
  onRun: (action: ProjectAction) => void;
}

const dashedMakeOne =
  "inline-flex min-h-7 items-center gap-1.5 rounded-box border border-dashed border-edge-strong px-2.5 py-1.5 text-body text-fg-dim enabled:hover:border-accent-line enabled:hover:text-fg";

/** Which drop target, if any, lies under a point: the new-group target or another group's box. */
export function dropTargetAt(elements: Element[], fromGroup: string): { kind: "new" } | { kind: "group"; id: string } | null {
  for (const el of elements) {
    if (el.closest("[data-drop-new]")) return { kind: "new" };
    const box = el.closest("[data-drop-group]");
    if (box) {
      const id = box.getAttribute("data-drop-group")!;
      return id === fromGroup ? null : { kind: "group", id };
    }
  }
  return null;
}

/** How far a scrolling box moves for a pointer near its edges. */
export function edgeScroll(pointerY: number, top: number, bottom: number): number {
  if (pointerY - top < SCROLL_EDGE_PX) return -SCROLL_STEP_PX;
  if (bottom - pointerY < SCROLL_EDGE_PX) return SCROLL_STEP_PX;
  return 0;
}

export function ActionsArea({ project, onAdd, onEdit, onRun }: ActionsAreaProps) {
  const app = useApp();
  const runs = useAppStore((s) => s.actionRuns);
  const [arranged, setArranged] = useState<string | null>(null);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [dragging, setDragging] = useState<string | null>(null);
  const dropNew = useRef<HTMLDivElement>(null);
  const act = () => app.store.getState();
  const pid = project.id;

  const stopArranging = () => {
    setArranged(null);
    setRenaming(null);
    act().pruneEmptyActionGroups(pid);
  };
  const stopRef = useRef(stopArranging);
  stopRef.current = stopArranging;

  useEffect(() => {
    if (arranged === null) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      const target = event.target instanceof Element ? event.target : null;
      if (target?.closest("input, textarea")) return;
      if (target?.closest("[role=group][aria-label]")) return;
      stopRef.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [arranged]);

  const newGroupFor = (action: ProjectAction) => {
    const count = effectiveActionGroups(act().projects.find((p) => p.id === pid) ?? project).length;
    const id = act().addActionGroup(pid, newGroupName(count));
    act().moveAction(pid, action.id, id);
    setArranged(id);
    setRenaming(id);
  };

  if (project.actions.length === 0) {
    return (
      <button type="button" onClick={() => onAdd(effectiveActionGroups(project)[0].id)} className={dashedMakeOne} data-dashed="make-one" {...claimAttributes({ kind: "make-one" })}>
        <Icon name="plus" size={3} />
        Add action
      </button>
    );
  }

  const views = groupViews(project);
  const groupBox = (view: GroupView) => (
    <GroupBox
      key={view.group.id}
      view={view}
      groups={views}
      arranged={arranged === view.group.id}
      renaming={renaming === view.group.id}
      dragging={dragging}
      runs={runs}
      onToggleShut={() => {
        if (!view.shut && arranged === view.group.id) stopArranging();
        act().toggleCollapsed(pid, collapseKey(view.group.id));
      }}
      onToggleArrange={() => (arranged === view.group.id ? stopArranging() : (setArranged(view.group.id), setRenaming(null)))}
      onStartRename={() => setRenaming(view.group.id)}
      onRename={(name) => {
        if (name !== null) act().renameActionGroup(pid, view.group.id, name);
        setRenaming(null);
      }}
      onAdd={() => onAdd(view.group.id)}
      onRun={onRun}
      onEdit={onEdit}
      onMove={(action, groupId) => act().moveAction(pid, action.id, groupId)}
      onNewGroup={newGroupFor}
      onDragState={setDragging}
      dropNew={dropNew}
    />
  );

  const open = views.filter((v) => !v.shut);
  const shut = views.filter((v) => v.shut);
  return (
    <div className="flex flex-col gap-3" data-actions-area>
      {open.length > 0 && <div className="flex flex-wrap items-start gap-3">{open.map(groupBox)}</div>}
      {dragging !== null && (
        <div
          ref={dropNew}
          className="flex min-h-[var(--row-height)] items-center justify-center rounded-box border border-dashed border-accent-line text-body text-fg-dim"
          data-drop-new
          data-dashed="drop-target"
        >
          Drop here to make a group
        </div>
      )}
      {shut.length > 0 && <div className="flex flex-wrap items-start gap-3">{shut.map(groupBox)}</div>}
    </div>
  );
}

interface GroupBoxProps {
  view: GroupView;
  groups: GroupView[];
  arranged: boolean;
  renaming: boolean;
  dragging: string | null;
  runs: Record<string, { running: boolean }>;
  onToggleShut: () => void;
  onToggleArrange: () => void;
  onStartRename: () => void;
  onRename: (name: string | null) => void;
  onAdd: () => void;
  onRun: (action: ProjectAction) => void;
  onEdit: (action: ProjectAction) => void;
  onMove: (action: ProjectAction, groupId: string) => void;
  onNewGroup: (action: ProjectAction) => void;
  onDragState: (actionId: string | null) => void;
  dropNew: RefObject<HTMLDivElement | null>;
}

function GroupBox(props: GroupBoxProps) {
  const { view, arranged, renaming, dragging } = props;
  const { group, actions, shut } = view;
  return (
    <section
      className={`flex min-w-[calc(var(--pad-1)*40)] flex-col gap-2 rounded-box border p-2 ${arranged ? "border-accent" : "border-edge"} ${shut ? "bg-panel-2" : "bg-panel"}`}
      data-action-group
      data-drop-group={group.id}
      data-shut={shut ? "" : undefined}
      data-arranging={arranged ? "" : undefined}
    >
      <header className="flex items-center gap-1.5">
        <DisclosureButton expanded={!shut} onToggle={props.onToggleShut} on="raised" label={group.name} />
        {renaming ? (
          <RenameField name={group.name} onDone={props.onRename} />
        ) : arranged ? (
          <button type="button" onClick={props.onStartRename} className="min-w-0 truncate text-title text-fg hover:text-accent" {...claimAttributes({ effect: CHANGES_HERE })}>
            {group.name}
          </button>
        ) : (
          <span className="min-w-0 truncate text-title text-fg">{group.name}</span>
        )}
        <span className="text-label tabular-nums text-fg-dim">{actions.length}</span>
        <span className="flex-1" />
        {!shut && (
          <button
            type="button"
            aria-pressed={arranged}
            title={`${arranged ? "Stop arranging" : "Arrange"} ${group.name}`}
            aria-label={`${arranged ? "Stop arranging" : "Arrange"} ${group.name}`}
            onClick={props.onToggleArrange}
            className={`${iconButton("raised")} aria-pressed:bg-highlight-chrome aria-pressed:text-fg`}
            {...claimAttributes({ effect: CHANGES_VIEW, kind: "toggle", recovers: "Press it again" })}
          >
            <Icon name="edit" size={3} />
          </button>
        )}
      </header>
      {!shut && (
        <div className="flex flex-wrap items-center gap-1.5">
          {actions.map((action) => (
            <ActionChip key={action.id} {...props} action={action} running={props.runs[action.id]?.running === true} faded={dragging === action.id} />
          ))}
          <button
            type="button"
            onClick={props.onAdd}
            className={arranged ? quietButton("raised") : dashedMakeOne}
            data-dashed={arranged ? undefined : "make-one"}
            {...claimAttributes({ kind: "make-one" })}
          >
            <Icon name="plus" size={3} />
            Add action
          </button>
        </div>
      )}
    </section>
  );
}

function RenameField({ name, onDone }: { name: string; onDone: (name: string | null) => void }) {
  const field = useRef<HTMLInputElement>(null);
  const done = useRef(false);
  const [text, setText] = useState(name);
  useEffect(() => {
    field.current?.focus();
    field.current?.select();
  }, []);
  const finish = (value: string | null) => {
    if (done.current) return;
    done.current = true;
    const trimmed = value?.trim() ?? "";
    onDone(trimmed === "" ? null : trimmed);
  };
  return (
    <input
      ref={field}
      aria-label="Group name"
      value={text}
      spellCheck={false}
      onChange={(event) => setText(event.target.value)}
      onBlur={() => finish(text)}
      onKeyDown={(event) => {
        if (event.key === "Enter") {
          event.preventDefault();
          finish(text);
        } else if (event.key === "Escape") {
          event.preventDefault();
          event.stopPropagation();
          finish(null);
        }
      }}
      className="min-w-0 flex-1 rounded-box border border-accent bg-shell px-1.5 py-0.5 text-title text-fg"
    />
  );
}

interface ActionChipProps extends GroupBoxProps {
  action: ProjectAction;
  running: boolean;
  faded: boolean;
}

function ActionChip({ action, running, faded, arranged, view, groups, onRun, onEdit, onMove, onNewGroup, onDragState, dropNew }: ActionChipProps) {
  const [menuOpen, setMenuOpen] = useState(false);
  const dragged = useRef(false);

  const onPointerDown = (event: ReactPointerEvent<HTMLButtonElement>) => {
    if (!arranged || event.button !== 0) return;
    const button = event.currentTarget;
    const start = { x: event.clientX, y: event.clientY };
    let last = start;
    const scroller = button.closest<HTMLElement>(".overflow-y-scroll");
    let ghost: HTMLElement | null = null;
    dragged.current = false;

    const place = (x: number, y: number) => {
      if (!ghost) return;
      ghost.style.left = `${x + 10}px`;
      ghost.style.top = `${y + 12}px`;
    };
    const onMovePointer = (e: PointerEvent) => {
      last = { x: e.clientX, y: e.clientY };
      if (!ghost) {
        if (Math.hypot(e.clientX - start.x, e.clientY - start.y) < DRAG_THRESHOLD_PX) return;
        dragged.current = true;
        onDragState(action.id);
        requestAnimationFrame(() => dropNew.current?.scrollIntoView?.({ block: "nearest" }));
        ghost = button.cloneNode(true) as HTMLElement;
        Object.assign(ghost.style, { position: "fixed", zIndex: "9999", pointerEvents: "none", opacity: "0.9", margin: "0" });
        ghost.setAttribute("aria-hidden", "true");
        ghost.setAttribute("data-drag-ghost", "");
        document.body.append(ghost);
      }
      place(e.clientX, e.clientY);
      if (scroller) {
        const box = scroller.getBoundingClientRect();
        scroller.scrollTop += edgeScroll(e.clientY, box.top, box.bottom);
      }
    };
    const onEnd = (e: PointerEvent) => {
      window.removeEventListener("pointermove", onMovePointer);
      window.removeEventListener("pointerup", onEnd);
      window.removeEventListener("pointercancel", onEnd);
      ghost?.remove();
      if (!ghost) return;
      onDragState(null);
      // A cancel ends the drag like a release: the drop goes to whatever lies under the pointer,
      // where it last moved (a cancel's own position may be 0, 0).
      const at = e.type === "pointercancel" ? last : { x: e.clientX, y: e.clientY };
      const target = dropTargetAt(document.elementsFromPoint(at.x, at.y), view.group.id);
      if (target?.kind === "new") onNewGroup(action);
      else if (target?.kind === "group") onMove(action, target.id);
    };
    window.addEventListener("pointermove", onMovePointer);
    window.addEventListener("pointerup", onEnd);
    window.addEventListener("pointercancel", onEnd);
  };

  const label = (
    <>
      <ActionIcon icon={action.icon} size={3} />
      <span className="truncate">{action.name}</span>
    </>
  );

  if (!arranged) {
    return (
      <button type="button" title={`$ ${action.command}`} disabled={running} onClick={() => onRun(action)} className={chipButton("raised")} {...claimAttributes({ effect: CHANGES_HERE })}>
        {label}
      </button>
    );
  }

  const others = groups.filter((g) => g.group.id !== view.group.id);
  return (
    <span className="relative inline-flex items-center gap-0.5">
      <button
        type="button"
        title={`$ ${action.command}`}
        onPointerDown={onPointerDown}
        onClick={() => {
          // A drag that ends on its own button is not a click.
          if (dragged.current) {
            dragged.current = false;
            return;
          }
          onEdit(action);
        }}
        className={`${chipButton("raised")} border-dashed ${faded ? "opacity-[0.35]" : ""}`}
        data-dashed="arranging-chip"
        {...claimAttributes({ effect: CHANGES_VIEW })}
      >
        {label}
      </button>
      <button
        type="button"
        aria-expanded={menuOpen}
        aria-label={`Move ${action.name}`}
        onClick={() => setMenuOpen((open) => !open)}
        className={quietButton("raised")}
        {...claimAttributes({ effect: CHANGES_VIEW, kind: "picker", recovers: "Esc" })}
      >
        Move
      </button>
      {menuOpen && (
        <PopoverMenu align="left" label={`Move ${action.name} to a group`} onClose={() => setMenuOpen(false)}>
          <MenuScroll>
            {others.map((g) => (
              <MenuItem
                key={g.group.id}
                label={g.group.name}
                onClick={() => {
                  setMenuOpen(false);
                  onMove(action, g.group.id);
                }}
              />
            ))}
          </MenuScroll>
          <MenuItem
            label="New group"
            onClick={() => {
              setMenuOpen(false);
              onNewGroup(action);
            }}
          />
        </PopoverMenu>
      )}
    </span>
  );
}
