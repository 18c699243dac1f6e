// A side panel to pick a folder: the services' folders, a lazily loaded tree of the home folder, a
// search over it, or the system's folder dialog. The tree and the matches are virtualised, so a
// large folder costs only the rows on screen; every row is reachable from the keyboard.
import { Fragment, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useApp, useAppStore } from "../../appContext";
import { Icon } from "../../controls/icons";
import { SectionHeader } from "../../controls/layout";
import { observeResize } from "../../controls/measure";
import { CHANGES_VIEW, claimAttributes, fieldClass, fieldLabel, iconButton } from "../../controls/surfaces";
import type { Service } from "../../store/types";
import {
  HOME,
  knownFolders,
  markMatch,
  readErrorKind,
  treeRows,
  virtualWindow,
  type FolderEntry,
  type FolderMatch,
  type FolderNode,
  type FolderSearchResult,
  type KnownFolder,
  type TreeRow,
} from "./folderRows";

interface FolderPanelProps {
  cwd: string;
  services: Pick<Service, "name" | "path">[];
  onPick: (path: string) => void;
  onClose: () => void;
  read?: (path: string) => Promise<FolderEntry[]>;
  find?: (root: string, query: string) => Promise<FolderSearchResult>;
  pickDirectory?: (start?: string) => Promise<string | null>;
}

const ROW =
  "flex h-[var(--row-height-dense)] w-full shrink-0 items-center gap-1 pr-2 text-left text-label text-fg-secondary hover:bg-highlight-chrome hover:text-fg aria-pressed:text-fg";

export function FolderPanel({ cwd, services, onPick, onClose, read, find, pickDirectory }: FolderPanelProps) {
  const { commands } = useApp();
  const scale = useAppStore((s) => s.display.text_scale);
  const readFolder = read ?? ((path: string) => commands.readFolder(path) as Promise<FolderEntry[]>);
  const findFolders = find ?? ((root: string, query: string) => commands.searchFolders(root, query) as Promise<FolderSearchResult>);
  const pick = pickDirectory ?? commands.pickDirectory;
  const io = useRef({ readFolder, findFolders, pick });
  io.current = { readFolder, findFolders, pick };

  const [open, setOpen] = useState<ReadonlySet<string>>(() => new Set([HOME]));
  const [nodes, setNodes] = useState<ReadonlyMap<string, FolderNode>>(() => new Map());
  const nodesRef = useRef(nodes);
  nodesRef.current = nodes;
  const [searching, setSearching] = useState(false);
  const [query, setQuery] = useState("");
  const [matches, setMatches] = useState<FolderMatch[]>([]);
  const [walking, setWalking] = useState(false);
  const [finished, setFinished] = useState(false);
  const counter = useRef(0);
  const [focusIndex, setFocusIndex] = useState(0);
  const [focusRequest, setFocusRequest] = useState(0);
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(0);

  const panel = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const searchField = useRef<HTMLInputElement>(null);

  const setNode = (path: string, node: FolderNode) =>
    setNodes((held) => {
      const next = new Map(held);
      next.set(path, node);
      return next;
    });

  const load = useCallback((path: string) => {
    if (!nodesRef.current.has(path)) setNode(path, { status: "loading" });
    io.current.readFolder(path).then(
      (entries) => setNode(path, { status: "ready", entries }),
      (error) => setNode(path, { status: "error", kind: readErrorKind(error) }),
    );
  }, []);

  useEffect(() => load(HOME), [load]);

  const toggle = (path: string, wanted?: boolean) => {
    const opening = wanted ?? !open.has(path);
    setOpen((held) => {
      const next = new Set(held);
      if (opening) next.add(path);
      else next.delete(path);
      return next;
    });
    if (opening && !nodesRef.current.has(path)) load(path);
  };

  const search = (text: string) => {
    setQuery(text);
    const mine = ++counter.current;
    setFinished(false);
    if (text.trim() === "") {
      setMatches([]);
      setWalking(false);
      return;
    }
    setWalking(true);
    io.current.findFolders(HOME, text).then(
      (result) => {
        if (counter.current !== mine || result.cancelled) return;
        setMatches(result.matches);
        setWalking(false);
        setFinished(true);
      },
      () => {
        if (counter.current !== mine) return;
        setMatches([]);
        setWalking(false);
        setFinished(true);
      },
    );
  };

  const setSearch = (on: boolean) => {
    setSearching(on);
    setFocusIndex(0);
    if (!on) search("");
  };
  // Focus stays in the panel: on the field while searching, back on the search toggle after.
  const searchToggle = useRef<HTMLButtonElement>(null);
  const wasSearching = useRef(false);
  useEffect(() => {
    if (searching) searchField.current?.focus();
    else if (wasSearching.current) searchToggle.current?.focus();
    wasSearching.current = searching;
  }, [searching]);

  const known = useMemo(() => knownFolders(services), [services]);
  const tree = useMemo(() => treeRows(nodes, open), [nodes, open]);
  const shownKnown = searching ? [] : known;
  const listRows: Array<TreeRow | FolderMatch> = searching ? matches : tree;
  const rowCount = shownKnown.length + listRows.length;

  const choose = (path: string) => {
    onPick(path);
    onClose();
  };
  const chooseFromDialog = () => {
    io.current.pick(cwd === "" ? undefined : cwd).then(
      (path) => {
        if (path !== null) choose(path);
      },
      (error) => console.warn("pick folder:", error),
    );
  };

  useLayoutEffect(() => {
    const el = list.current;
    if (!el) return;
    return observeResize(el, () => setHeight(el.clientHeight));
  }, []);

  // Focus follows the index once the row is in the document.
  useEffect(() => {
    if (focusRequest === 0) return;
    const row = panel.current?.querySelector<HTMLElement>(`[data-row-index="${focusIndex}"]`);
    row?.focus();
    row?.scrollIntoView?.({ block: "nearest" });
  }, [focusRequest, focusIndex]);

  const rowOf = (el: Element | null) => {
    const row = el?.closest<HTMLElement>("[data-row-index]");
    return row ? Number(row.dataset.rowIndex) : null;
  };

  const onKeyDown = (event: React.KeyboardEvent) => {
    if (event.key === "Escape") {
      event.stopPropagation();
      if (searching) setSearch(false);
      else onClose();
      return;
    }
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      const inRows = (document.activeElement as HTMLElement | null)?.closest("[data-target-in-width]") !== null;
      let next = focusIndex;
      if (inRows) next = rowCount === 0 ? 0 : Math.min(rowCount - 1, Math.max(0, focusIndex + (event.key === "ArrowDown" ? 1 : -1)));
      setFocusIndex(next);
      setFocusRequest((n) => n + 1);
      return;
    }
    if (searching || (event.key !== "ArrowRight" && event.key !== "ArrowLeft")) return;
    const index = rowOf(document.activeElement);
    if (index === null || index < shownKnown.length) return;
    const row = tree[index - shownKnown.length];
    if (!row) return;
    if (event.key === "ArrowRight" && row.entry.hasChildren) {
      event.preventDefault();
      toggle(row.entry.path, true);
    } else if (event.key === "ArrowLeft") {
      event.preventDefault();
      toggle(row.entry.path, false);
    }
  };

  // The window of list rows in the document, and the focused row when it lies outside it.
  const rowHeight = 24 * scale;
  const { first, end } = virtualWindow(listRows.length, scrollTop, height, rowHeight);
  const focusedInList = focusIndex - shownKnown.length;
  const extra = focusedInList >= 0 && focusedInList < listRows.length && (focusedInList < first || focusedInList >= end) ? focusedInList : null;
  const drawn: number[] = [];
  if (extra !== null && extra < first) drawn.push(extra);
  for (let i = first; i < end; i++) drawn.push(i);
  if (extra !== null && extra >= end) drawn.push(extra);

  const rowButton = (index: number, path: string, content: ReactNode, extraProps: Record<string, unknown> = {}) => (
    <button
      key={`${index}:${path}`}
      type="button"
      data-row-index={index}
      aria-pressed={path === cwd}
      onFocus={() => setFocusIndex(index)}
      onClick={() => choose(path)}
      className={ROW}
      {...extraProps}
    >
      {content}
    </button>
  );

  const slot = <span className="inline-block h-4 w-4 shrink-0" />;
  const knownRow = (folder: KnownFolder, index: number) =>
    rowButton(
      index,
      folder.path,
      <>
        {slot}
        <span className="min-w-0 shrink truncate font-mono">{folder.name}</span>
        <span className="min-w-0 flex-1 truncate text-fg-dim">{folder.owners}</span>
      </>,
      { title: folder.path },
    );

  const folderRow = (row: TreeRow, index: number) => {
    const failed = row.node?.status === "error";
    const expandable = row.entry.hasChildren && !failed;
    return rowButton(
      index,
      row.entry.path,
      <>
        <span
          data-disclose
          className="inline-flex h-4 w-4 shrink-0 items-center justify-center"
          onClick={
            expandable
              ? (event) => {
                  event.stopPropagation();
                  toggle(row.entry.path);
                }
              : undefined
          }
        >
          {expandable && <Icon name={row.open ? "disclosed" : "folded"} size={3} />}
        </span>
        <span className="min-w-0 truncate font-mono">{row.entry.name}</span>
        {row.node?.status === "loading" && <span className="shrink-0 text-fg-faint">…</span>}
        {failed && <span className="min-w-0 flex-1 truncate text-fg-dim">Can't read this folder</span>}
      </>,
      {
        title: row.entry.path,
        "aria-expanded": expandable ? row.open : undefined,
        "data-row-loading": row.node?.status === "loading" ? "" : undefined,
        style: { paddingLeft: `calc(var(--pad-1) + ${row.depth} * var(--pad-4))` },
      },
    );
  };

  const matchRow = (match: FolderMatch, index: number) => {
    const [before, hit, after] = markMatch(match.name, query);
    return rowButton(
      index,
      match.path,
      <>
        {slot}
        <span className="min-w-0 shrink-0 truncate font-mono">
          {before}
          {hit && <mark className="bg-highlight-match text-fg">{hit}</mark>}
          {after}
        </span>
        <span data-name="folder" className="ml-auto min-w-0 max-w-[45%] text-fg-dim">
          {`\u200e${match.parent}`}
        </span>
      </>,
      { title: match.path },
    );
  };

  const label = walking ? "Searching…" : searching ? "Matches" : "Browse";
  const empty = searching && matches.length === 0 && !walking && query.trim() !== "";

  return (
    <div
      ref={panel}
      data-folder-panel
      onKeyDown={onKeyDown}
      className="flex h-full w-[var(--folder-panel-w)] shrink-0 flex-col border-r border-edge-strong bg-panel"
    >
      {searching && (
        <div role="search" className="flex items-center gap-1 border-b border-edge p-2">
          <label htmlFor="folder-search" className={fieldLabel("raised", true)}>
            Find
          </label>
          <input
            ref={searchField}
            id="folder-search"
            spellCheck={false}
            autoComplete="off"
            aria-busy={walking}
            value={query}
            onChange={(event) => search(event.target.value)}
            className={`${fieldClass()} font-mono`}
          />
          <button
            type="button"
            title="Close search"
            aria-label="Close search"
            onClick={() => setSearch(false)}
            className={iconButton("raised")}
            {...claimAttributes({ kind: "dismissal", recovers: "Press the search glyph again" })}
          >
            <Icon name="close" size={3} />
          </button>
        </div>
      )}
      {!searching && known.length > 0 && (
        <>
          <div className="px-2 pt-1">
            <SectionHeader label="From a service" />
          </div>
          <div data-target-in-width className="max-h-[calc(var(--row-height-dense)*6)] shrink-0 overflow-y-auto">
            {known.map((folder, i) => knownRow(folder, i))}
          </div>
          <div className="mx-2 border-t border-edge" />
        </>
      )}
      <div className="px-2 pt-1">
        <SectionHeader
          label={label}
          count={searching && finished ? matches.length : null}
          trailing={
            !searching && (
              <>
                <button
                  ref={searchToggle}
                  type="button"
                  title="Search folders"
                  aria-label="Search folders"
                  aria-pressed={false}
                  onClick={() => setSearch(true)}
                  className={iconButton("raised")}
                  {...claimAttributes({ effect: CHANGES_VIEW, kind: "toggle", recovers: "Press it again" })}
                >
                  <Icon name="search" size={3} />
                </button>
                <button
                  type="button"
                  title="Open the system dialog"
                  aria-label="Open the system dialog"
                  onClick={chooseFromDialog}
                  className={iconButton("raised")}
                  {...claimAttributes({ kind: "picker", recovers: "Cancel the dialog" })}
                >
                  <Icon name="finder" size={3} />
                </button>
              </>
            )
          }
        />
      </div>
      <div
        ref={list}
        data-target-in-width
        data-folder-list
        onScroll={(event) => setScrollTop(event.currentTarget.scrollTop)}
        className="min-h-0 flex-1 overflow-y-auto"
      >
        {empty ? (
          <p className="px-3 py-2 text-label text-fg-dim">No folders match</p>
        ) : (
          <>
            {drawn.map((i, at) => {
              const gap = i - (at === 0 ? 0 : drawn[at - 1] + 1);
              const index = shownKnown.length + i;
              return (
                <Fragment key={`${index}:${searching ? "m" : "t"}`}>
                  {gap > 0 && <div aria-hidden="true" style={{ height: gap * rowHeight }} />}
                  {searching ? matchRow(listRows[i] as FolderMatch, index) : folderRow(listRows[i] as TreeRow, index)}
                </Fragment>
              );
            })}
            <div aria-hidden="true" style={{ height: (listRows.length - (drawn.length > 0 ? drawn[drawn.length - 1] + 1 : 0)) * rowHeight }} />
          </>
        )}
      </div>
    </div>
  );
}
