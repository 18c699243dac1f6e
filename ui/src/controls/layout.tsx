// Section headers, the disclosure toggle and the two grids views lay their items out in.
import type { ReactNode } from "react";
import { Icon } from "./icons";
import { CHANGES_VIEW, claimAttributes, iconButton, type Surface } from "./surfaces";

interface SectionHeaderProps {
  label: string;
  count?: number | null;
  leading?: ReactNode;
  trailing?: ReactNode;
}

export function SectionHeader({ label, count = null, leading, trailing }: SectionHeaderProps) {
  return (
    <div className="flex min-h-7 items-center gap-2">
      {leading}
      <span className="text-label-micro font-semibold uppercase tracking-label-micro text-fg">{label}</span>
      {count !== null && <span className="text-label tabular-nums text-fg-dim">{count}</span>}
      <span className="flex-1" />
      {trailing}
    </div>
  );
}

interface DisclosureButtonProps {
  expanded: boolean;
  onToggle: () => void;
  on: Surface;
  label: string;
}

export function DisclosureButton({ expanded, onToggle, on, label }: DisclosureButtonProps) {
  return (
    <button
      type="button"
      aria-expanded={expanded}
      title={`${expanded ? "Collapse" : "Expand"} ${label}`}
      aria-label={`${expanded ? "Collapse" : "Expand"} ${label}`}
      onClick={onToggle}
      className={iconButton(on)}
      {...claimAttributes({ effect: CHANGES_VIEW, kind: "toggle", recovers: "Press it again" })}
    >
      <Icon name={expanded ? "disclosed" : "folded"} />
    </button>
  );
}

export function TileGrid({ children }: { children: ReactNode }) {
  return (
    <div
      data-grid="tiles"
      className="grid grid-cols-[repeat(auto-fill,minmax(min(var(--tile-min),100%),1fr))] gap-3 [&>*]:max-w-[var(--tile-max)]"
    >
      {children}
    </div>
  );
}

export function CardGrid({ children }: { children: ReactNode }) {
  return (
    <div data-grid="cards" className="grid grid-cols-[repeat(auto-fill,min(var(--card-w),100%))] gap-3">
      {children}
    </div>
  );
}
