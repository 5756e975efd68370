/* Collected tables: sorted by section name, kept whole. */
SECTIONS { .ztab : { KEEP(*(SORT_BY_NAME(.ztab*))) } } INSERT AFTER .data;
