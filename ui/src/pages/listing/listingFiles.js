// Small helpers of a source's listing: the arguments of its page loads and the fields of their answers.
export const DEFAULT_RANGE = [2000, 2026];
export const PAGE_SIZE = 100;
// The file type argument of a load: none for "all".
export const typeArg = (filter) => (filter === 'all' ? null : filter);
// The year range of the source's statistics, the default range where they have none.
export const rangeOf = (stats) => [stats?.min_year ?? DEFAULT_RANGE[0], stats?.max_year ?? DEFAULT_RANGE[1]];
export const filesOf = (page) => (Array.isArray(page?.files) ? page.files : []);
// The last page for a total: max(1, ceil(total / size)) − 1.
export const lastPage = (total, size = PAGE_SIZE) => Math.max(1, Math.ceil((Number(total) || 0) / size)) - 1;
