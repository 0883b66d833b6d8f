Monatliche Information

Hallo @D$FIRSTNAME@,
Gruá; Hans @d$name@ @D$CITY
