// What the window shows without an open project: the projects as tiles or a list, or the empty
// state, and always the terminal bar at the bottom.
import type { ReactNode } from "react";
import { useApp, useAppStore } from "../../appContext";
import { SegmentedControl } from "../../controls/choices";
import { SectionHeader, TileGrid } from "../../controls/layout";
import { primaryButton } from "../../controls/surfaces";
import { MarkHero } from "../../components/mark/Mark";
import { ProjectList } from "./ProjectList";
import { CreateProjectTile, ProjectTile } from "./ProjectTile";

const LAYOUTS = [
  { value: "tiles", label: "Grid" },
  { value: "list", label: "List" },
] as const;

interface HomeViewProps {
  onCreateProject: (name: string) => void;
  onEditProject: (id: string) => void;
  /** The terminal bar along the bottom. */
  terminalBar?: ReactNode;
}

export function HomeView({ onCreateProject, onEditProject, terminalBar }: HomeViewProps) {
  const { store } = useApp();
  const projects = useAppStore((s) => s.projects);
  const view = useAppStore((s) => (s.display.project_view === "list" ? "list" : "tiles"));

  return (
    <main data-view="home" className="relative flex min-h-0 flex-1 flex-col bg-shell">
      {projects.length === 0 ? (
        <div className="flex flex-1 flex-col items-center justify-center gap-4 pb-[var(--bar-height)]">
          <MarkHero on="base" />
          <p className="text-body-lg text-fg-secondary">No projects yet.</p>
          <button type="button" onClick={() => onCreateProject("")} className={primaryButton("base")}>
            Create project
          </button>
        </div>
      ) : (
        <div className="min-h-0 flex-1 overflow-y-auto px-6 pb-[calc(var(--bar-height)+var(--home-scrim-fade)+var(--pad-4))] pt-4">
          <div className="mb-3">
            <SectionHeader
              label="Projects"
              count={projects.length}
              trailing={
                <SegmentedControl
                  label="Project layout"
                  on="base"
                  value={view}
                  options={LAYOUTS}
                  onChange={(value) => store.getState().setDisplay({ project_view: value })}
                />
              }
            />
          </div>
          {view === "list" ? (
            <ProjectList projects={projects} onEditProject={onEditProject} />
          ) : (
            <TileGrid>
              {projects.map((project) => (
                <ProjectTile key={project.id} project={project} onEdit={onEditProject} />
              ))}
              <CreateProjectTile onCreate={() => onCreateProject("")} />
            </TileGrid>
          )}
        </div>
      )}
      {terminalBar}
    </main>
  );
}
