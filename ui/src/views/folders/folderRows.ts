// The folder panel's rows: the services' folders, the lazily loaded tree under "~", the search
// matches, and the window of them that is in the document.
import type { Service } from "../../store/types";

export interface FolderEntry {
  name: string;
  path: string;
  hasChildren: boolean;
  symlinkTarget: string | null;
}

export interface FolderMatch {
  name: string;
  parent: string;
  path: string;
}

export interface FolderSearchResult {
  matches: FolderMatch[];
  cancelled: boolean;
  capped: boolean;
}

export type ReadErrorKind = "not-found" | "not-a-directory" | "unreadable";

export type FolderNode =
  | { status: "loading" }
  | { status: "ready"; entries: FolderEntry[] }
  | { status: "error"; kind: ReadErrorKind };

export const HOME = "~";
export const OVERSCAN = 8;

/** The kind of a read rejection: a folder-read record's kind, else "unreadable". */
export function readErrorKind(error: unknown): ReadErrorKind {
  const kind = (error as { kind?: unknown } | null)?.kind;
  return kind === "not-found" || kind === "not-a-directory" || kind === "unreadable" ? kind : "unreadable";
}

export interface KnownFolder {
  path: string;
  name: string;
  owners: string;
}

/** One row per distinct service folder, in first-seen order, named by its last segment. */
export function knownFolders(services: Pick<Service, "name" | "path">[]): KnownFolder[] {
  const byPath = new Map<string, string[]>();
  for (const svc of services) {
    const path = svc.path.trim();
    if (path === "") continue;
    const owners = byPath.get(path);
    if (owners) owners.push(svc.name);
    else byPath.set(path, [svc.name]);
  }
  return [...byPath].map(([path, owners]) => {
    const segments = path.split(/[\\/]/).filter((s) => s !== "");
    return { path, name: segments[segments.length - 1] ?? path, owners: owners.join(" · ") };
  });
}

export interface TreeRow {
  entry: FolderEntry;
  depth: number;
  node: FolderNode | undefined;
  open: boolean;
}

/** The rows under a folder: each entry, then at once the rows of its children when it is open. */
export function treeRows(nodes: ReadonlyMap<string, FolderNode>, open: ReadonlySet<string>, root = HOME): TreeRow[] {
  const rows: TreeRow[] = [];
  const walk = (path: string, depth: number) => {
    const node = nodes.get(path);
    if (node?.status !== "ready") return;
    for (const entry of node.entries) {
      const isOpen = open.has(entry.path);
      rows.push({ entry, depth, node: nodes.get(entry.path), open: isOpen });
      if (isOpen) walk(entry.path, depth + 1);
    }
  };
  walk(root, 0);
  return rows;
}

/** Rows [first, end) to draw for a scroll offset and height, with the overscan on either side. */
export function virtualWindow(count: number, scrollTop: number, height: number, rowHeight: number): { first: number; end: number } {
  const visible = Math.max(1, Math.ceil(height / rowHeight));
  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - OVERSCAN);
  const end = Math.min(count, first + visible + 2 * OVERSCAN);
  return { first, end };
}

/** The name split around the first case-insensitive occurrence of the trimmed query. */
export function markMatch(name: string, query: string): [string, string, string] {
  const q = query.trim();
  const at = q === "" ? -1 : name.toLowerCase().indexOf(q.toLowerCase());
  if (at < 0) return [name, "", ""];
  return [name.slice(0, at), name.slice(at, at + q.length), name.slice(at + q.length)];
}
