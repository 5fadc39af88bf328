import { ViewHeader } from "../files/ViewHeader";

/** Stands in for a view that is not in this build yet. */
export function Placeholder({ title }: { title: string }) {
  return (
    <div className="flex h-full flex-col">
      <ViewHeader title={title} />
    </div>
  );
}
