export interface MoveDialogSlotProps {
  paths: string[] | null;
  startAt: string;
  rootLabel: string;
  busy: boolean;
  onMove: (into: string) => void;
  onClose: () => void;
}

/** Where the move dialog opens; empty until the dialog is in this build. */
export function MoveDialogSlot(_props: MoveDialogSlotProps) {
  return null;
}
