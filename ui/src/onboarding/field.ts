// The look of the onboarding forms' text fields.
export const FIELD_CLASS =
  "h-9 w-full rounded-md border border-line-strong bg-raised px-3 text-[13px] text-ink " +
  "placeholder:text-faint outline-none focus:border-accent focus:shadow-field-focus focus-visible:outline-none " +
  "disabled:opacity-60";

export const LABEL_CLASS = "mb-1 block text-[12px] font-medium text-ink";

export const TITLE_CLASS = "text-center text-[20px] font-semibold text-ink";

export const TEXT_BUTTON_CLASS =
  "text-[12px] font-medium text-accent hover:underline disabled:cursor-not-allowed disabled:opacity-55";
