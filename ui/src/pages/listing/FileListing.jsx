// The body of a file listing: the filter bar, the files by month (or as one grid), a notice when no
// file matches, and for a paged listing the paging bar, also under an empty page so that a page
// emptied by deletions can be left. `actions` are the file actions of the month groups and grid.
import FilterBar from '../../components/FilterBar.jsx';
import PagingBar from '../../components/PagingBar.jsx';
import PhotoGrid from '../../components/PhotoGrid.jsx';
import MonthGroups, { EmptyNotice } from '../fileGroups/MonthGroups.jsx';
import { lastPage } from './listingFiles.js';

export default function FileListing({
  listing,
  files,
  bounds,
  actions,
  grid = false,
  paged = false,
  pastLast = false,
  ...rows
}) {
  const last = lastPage(listing.total, listing.pageSize);
  let body;
  if (files.length === 0) body = <EmptyNotice sign="📂" title="暂无匹配文件" />;
  else if (grid)
    body = (
      <PhotoGrid
        photos={files}
        density={listing.density}
        onPhotoClick={actions.onPhotoClick}
        canDelete={actions.canDelete}
        onDeleted={actions.onDeleted}
        showFindSimilar={false}
      />
    );
  else body = <MonthGroups files={files} density={listing.density} {...actions} {...rows} />;
  return (
    <>
      <FilterBar
        filter={listing.filter}
        yearRange={listing.range}
        density={listing.density}
        onFilterChange={listing.changeFilter}
        onYearRangeChange={listing.changeRange}
        onDensityChange={listing.setDensity}
        minYear={bounds[0]}
        maxYear={bounds[1]}
      />
      {body}
      {paged && (
        <PagingBar
          page={listing.page}
          last={last}
          hasNext={listing.hasMore}
          text={'第 ' + (listing.page + 1) + ' 页'}
          onGo={listing.goToPage}
          lastDisabled={pastLast ? listing.page >= last : listing.page === last}
        />
      )}
    </>
  );
}
