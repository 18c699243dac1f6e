// The root's service dialog and the confirmation that follows "Delete service": which is open is
// the root's own state; views ask for them through the callbacks this hands out.
import { useState } from "react";
import { useApp, useAppStore } from "../appContext";
import { ConfirmDialog } from "../controls";
import { ServiceDialog, type ServicePrefill } from "../services/ServiceDialog";
import type { Service } from "../store/types";

type Request = { mode: "create"; prefill?: ServicePrefill } | { mode: "edit"; service: Service };

export function useServiceDialogs() {
  const app = useApp();
  const projectId = useAppStore((s) => s.currentProjectId);
  const [request, setRequest] = useState<Request | null>(null);
  const [toDelete, setToDelete] = useState<Service | null>(null);

  const dialogs = (
    <>
      {request && projectId !== null && (
        <ServiceDialog
          projectId={projectId}
          service={request.mode === "edit" ? request.service : undefined}
          prefill={request.mode === "create" ? request.prefill : undefined}
          onClose={() => setRequest(null)}
          onDelete={
            request.mode === "edit"
              ? () => {
                  setRequest(null);
                  setToDelete(request.service);
                }
              : undefined
          }
        />
      )}
      {toDelete && (
        <ConfirmDialog
          title="Delete service?"
          message={`This deletes "${toDelete.name}". If it is running it will be stopped.`}
          onConfirm={() => {
            app.store.getState().deleteService(toDelete.id);
            setToDelete(null);
          }}
          onCancel={() => setToDelete(null)}
        />
      )}
    </>
  );

  return {
    newService: (prefill?: ServicePrefill) => setRequest({ mode: "create", prefill }),
    editService: (service: Service) => setRequest({ mode: "edit", service }),
    dialogs,
  };
}
