// A project's card on Home: banner head with logo, name, edit and state, the description, and a
// chip per service that opens its log.
import { useApp, useAppStore } from "../../appContext";
import { StateGlyph, StateWord } from "../../controls/badges";
import { Icon } from "../../controls/icons";
import { claimAttributes, iconButton } from "../../controls/surfaces";
import { FrameworkMark } from "../../components/framework/FrameworkMark";
import { bannerInk } from "../../components/mark/banner";
import { bannerPreset } from "../../store/definitions";
import { statusOf, worstStatus } from "../../store/runtime";
import type { Project, Service } from "../../store/types";
import { ProjectLogo } from "../project/ProjectLogo";

const MAX_CHIPS = 4;

/** The chips a tile shows: services by name, the first three and a count when there are more than four. */
export function tileChips(services: Service[]): { shown: Service[]; rest: number } {
  const sorted = [...services].sort((a, b) => a.name.localeCompare(b.name));
  if (sorted.length <= MAX_CHIPS) return { shown: sorted, rest: 0 };
  return { shown: sorted.slice(0, MAX_CHIPS - 1), rest: sorted.length - (MAX_CHIPS - 1) };
}

function ServiceChip({ service }: { service: Service }) {
  const { store } = useApp();
  const framework = useAppStore((s) => s.frameworks[service.path]);
  return (
    <button
      type="button"
      onClick={() => store.getState().openLogTab(service.id)}
      className="relative z-10 inline-flex min-w-0 max-w-full items-center gap-1 rounded-box border border-edge-strong bg-panel-2 pr-2 text-label text-fg transition-colors duration-hover hover:border-accent-line hover:bg-highlight-chrome"
    >
      <FrameworkMark framework={framework} size={20} showEmpty={false} boxed={false} />
      <span className="min-w-0 truncate">{service.name}</span>
    </button>
  );
}

export function ProjectTile({ project, onEdit }: { project: Project; onEdit: (id: string) => void }) {
  const { store } = useApp();
  const services = useAppStore((s) => s.services);
  const statuses = useAppStore((s) => s.statuses);
  const own = services.filter((svc) => svc.project_id === project.id);
  const worst = worstStatus(own, statuses);
  const running = own.filter((svc) => statusOf(statuses, svc.id).state === "running").length;
  const crashed = worst?.status.state === "crashed";
  const preset = bannerPreset(project);
  const { shown, rest } = tileChips(own);

  return (
    <div data-tile className="relative flex flex-col overflow-hidden rounded-box border border-edge bg-panel transition-colors duration-hover hover:border-accent">
      <div
        data-banner={preset}
        className="tile-banner banner-ink grid grid-cols-[auto_minmax(0,1fr)_auto] items-center gap-x-3 gap-y-1 px-3 pb-2 pt-3"
        style={bannerInk(preset)}
      >
        <span className="row-span-2">
          <ProjectLogo name={project.name} logo={project.logo} size={52} ratio={0.42} />
        </span>
        <button
          type="button"
          aria-label={`Open ${project.name}`}
          onClick={() => store.getState().openProject(project.id)}
          className={`min-w-0 truncate text-left text-body-lg text-fg after:absolute after:inset-0 after:content-[''] ${crashed ? "font-semibold" : ""}`}
        >
          {project.name}
        </button>
        <button
          type="button"
          title={`Edit ${project.name}`}
          aria-label={`Edit ${project.name}`}
          onClick={() => onEdit(project.id)}
          className={`${iconButton("raised")} relative z-10`}
          {...claimAttributes({ kind: "edit", recovers: "Esc" })}
        >
          <Icon name="pencil" />
        </button>
        <span data-state-row className="col-span-2 flex min-w-0 items-center gap-1.5 text-label">
          {worst ? (
            <>
              <StateGlyph state={worst.status.state} />
              {running > 0 && <span className="tabular-nums text-fg">{`${running}/${own.length}`}</span>}
              <StateWord state={worst.status.state} on={crashed ? "wash" : "raised"} className="uppercase tracking-label" />
            </>
          ) : (
            <span className="text-fg-dim">no services</span>
          )}
        </span>
      </div>
      {project.description !== "" && (
        <p data-tile-desc className="line-clamp-2 px-3 text-body text-fg-dim">
          {project.description}
        </p>
      )}
      {own.length > 0 && (
        <div data-chip-row className="flex flex-wrap items-center gap-1.5 px-3 pb-3 pt-2">
          {shown.map((svc) => (
            <ServiceChip key={svc.id} service={svc} />
          ))}
          {rest > 0 && (
            <span className="text-label tabular-nums text-fg-dim" aria-label={`${rest} more service${rest === 1 ? "" : "s"}`}>
              {`+${rest}`}
            </span>
          )}
        </div>
      )}
    </div>
  );
}

export function CreateProjectTile({ onCreate }: { onCreate: () => void }) {
  return (
    <button
      type="button"
      data-tile
      data-dashed="make-one"
      onClick={onCreate}
      className="flex min-h-[calc(150px*var(--text-scale))] items-center justify-center gap-2 rounded-box border border-dashed border-edge-strong text-body text-fg-secondary transition-colors duration-hover hover:border-accent hover:text-fg"
    >
      <Icon name="plus" />
      Create project
    </button>
  );
}
